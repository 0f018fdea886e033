#pragma once
// The program's async runtime: one io_context run by a few threads for tasks
// and commands, and a thread pool for blocking work (disk, hashing, preview
// extraction, the blocking FTP client). Task threads never block.
#include <thread>
#include <type_traits>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>

#include "runtime/asio.hpp"

namespace norvelle::rt {

class Runtime {
public:
    explicit Runtime(unsigned task_threads = 2, unsigned blocking_threads = 4);
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    Executor executor() { return io_.get_executor(); }
    asio::thread_pool& blocking_pool() { return pool_; }

    // Stops the threads and waits for them; pending work is dropped.
    void shutdown();

private:
    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> work_;
    asio::thread_pool pool_;
    std::vector<std::thread> threads_;
};

// Runs fn on the blocking pool while the calling task waits; the task resumes
// on its own executor with fn's result (or its exception). The task cannot
// leave before fn has finished, even when it is cancelled meanwhile.
template <class F>
auto run_blocking(asio::thread_pool& pool, F fn) -> Task<std::invoke_result_t<F&>> {
    using R = std::invoke_result_t<F&>;
    co_return co_await asio::co_spawn(
        pool.get_executor(), [f = std::move(fn)]() mutable -> Task<R> { co_return f(); }, use_task);
}

}  // namespace norvelle::rt
