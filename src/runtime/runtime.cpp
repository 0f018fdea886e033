/*
 * Runs one io_context on its own threads; shutdown stops and joins these before the blocking pool.
 */
#include "runtime/runtime.hpp"

namespace norvelle::rt {

Runtime::Runtime(unsigned task_threads, unsigned blocking_threads)
    : work_(io_.get_executor()), pool_(blocking_threads) {
    for (unsigned i = 0; i < task_threads; ++i) threads_.emplace_back([this] { io_.run(); });
}

Runtime::~Runtime() {
    shutdown();
}

void Runtime::shutdown() {
    work_.reset();
    io_.stop();
    for (auto& t : threads_)
        if (t.joinable()) t.join();
    // Lets the destructor call shutdown again after an explicit call.
    threads_.clear();
    pool_.stop();
    pool_.join();
}

}  // namespace norvelle::rt
