#pragma once
// A handle to a spawned task: request its cancellation, await its end, and
// tell a normal end from a cancellation from a crash.
#include <boost/asio/cancellation_signal.hpp>
#include <exception>
#include <memory>
#include <string>

#include "runtime/stop_flag.hpp"

namespace norvelle::rt {

enum class TaskEnd { Completed, Cancelled, Crashed };

class TaskHandle {
  public:
    TaskHandle() = default;

    // Runs work on its own strand of ex, so the task's steps never run in parallel.
    static TaskHandle spawn(Executor ex, Task<void> work, std::string name);

    // Asks the task to stop at its next cancellable wait. Safe from any thread.
    void cancel() const;
    bool finished() const;
    // Waits for the end; several waiters may wait, and a late waiter completes at once.
    Task<TaskEnd> wait() const;
    // The text of the exception that ended a crashed task.
    std::string crash_message() const;
    bool valid() const { return state_ != nullptr; }

  private:
    struct State {
        std::string name;
        asio::strand<Executor> strand;
        asio::cancellation_signal signal;
        StopFlag done;
        TaskEnd end = TaskEnd::Completed;
        std::string crash;
        explicit State(std::string n, asio::strand<Executor> s) : name(std::move(n)), strand(std::move(s)) {}
    };
    std::shared_ptr<State> state_;
};

}  // namespace norvelle::rt
