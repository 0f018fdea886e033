/*
 * Starts the task on a strand of its own and waits on a future that the completion handler fills;
 * an exception in the task is rethrown to the caller.
 */
#pragma once
// Runs a coroutine on a runtime and blocks the test thread until it ends.
#include <future>

#include "runtime/runtime.hpp"

namespace norvelle::test {

template <class T>
T run_task(rt::Runtime& runtime, rt::Task<T> task) {
    std::promise<T> done;
    auto future = done.get_future();
    // The handler may capture done by reference because get() keeps this frame alive until the
    // result is set. Called from the runtime's only thread, that wait would never end.
    rt::asio::co_spawn(rt::asio::make_strand(runtime.executor()), std::move(task),
                       [&](std::exception_ptr e, T value) {
                           if (e)
                               done.set_exception(e);
                           else
                               done.set_value(std::move(value));
                       });
    return future.get();
}

inline void run_task(rt::Runtime& runtime, rt::Task<void> task) {
    std::promise<void> done;
    auto future = done.get_future();
    rt::asio::co_spawn(rt::asio::make_strand(runtime.executor()), std::move(task), [&](std::exception_ptr e) {
        if (e)
            done.set_exception(e);
        else
            done.set_value();
    });
    future.get();
}

}  // namespace norvelle::test
