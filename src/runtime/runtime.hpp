#pragma once
// The program's async runtime: one io_context for tasks and commands, and a
// thread pool for blocking work (disk, hashing, preview extraction, the
// blocking FTP client). Task threads never block, so one is enough, and it
// is the default: with two, the scheduler hands every batch of ready events
// to the second through its condition variable, a wake-up and a wait for
// every batch.
#include <boost/asio/executor_work_guard.hpp>
#include <exception>
#include <thread>
#include <type_traits>
#include <vector>

#include "runtime/asio.hpp"

namespace norvelle::rt {

class Runtime {
  public:
    explicit Runtime(unsigned task_threads = 1, unsigned blocking_threads = 4);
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
// leave before fn has finished, even when it is cancelled meanwhile. fn's
// result type must be default-constructible (or void).
template <class F, class Token = asio::use_awaitable_t<>>
auto run_blocking(asio::thread_pool& pool, F&& fn, Token&& token = Token{}) {
    using R = std::invoke_result_t<std::decay_t<F>&>;
    using Signature =
        std::conditional_t<std::is_void_v<R>, void(std::exception_ptr),
                           void(std::exception_ptr, std::conditional_t<std::is_void_v<R>, int, R>)>;
    return asio::async_initiate<Token, Signature>(
        [&pool](auto handler, auto f) {
            auto work = asio::make_work_guard(asio::get_associated_executor(handler));
            asio::post(pool, [h = std::move(handler), f = std::move(f), work = std::move(work)]() mutable {
                auto ex = asio::get_associated_executor(h);
                std::exception_ptr error;
                if constexpr (std::is_void_v<R>) {
                    try {
                        f();
                    } catch (...) {
                        error = std::current_exception();
                    }
                    asio::post(ex, [h = std::move(h), error]() mutable { std::move(h)(error); });
                } else {
                    R value{};
                    try {
                        value = f();
                    } catch (...) {
                        error = std::current_exception();
                    }
                    asio::post(ex, [h = std::move(h), error, value = std::move(value)]() mutable {
                        std::move(h)(error, std::move(value));
                    });
                }
                work.reset();
            });
        },
        token, std::forward<F>(fn));
}

}  // namespace norvelle::rt
