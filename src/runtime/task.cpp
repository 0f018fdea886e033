/*
 * Runs a coroutine on its own strand and records how it ended in a State shared by the handle's
 * copies and the completion handler. The handler writes the outcome first and stops the done flag
 * last, so a waiter released by that flag reads a settled result. An empty handle counts as
 * finished and Completed.
 */
#include "runtime/task.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>

#include "base/log.hpp"

namespace norvelle::rt {

TaskHandle TaskHandle::spawn(Executor ex, Task<void> work, std::string name) {
    TaskHandle handle;
    auto state = std::make_shared<State>(std::move(name), asio::make_strand(ex));
    handle.state_ = state;
    // The handler's copy of state keeps the strand, signal and flag alive until the task ends,
    // even when no handle is left.
    asio::co_spawn(state->strand, std::move(work),
                   asio::bind_cancellation_slot(state->signal.slot(), [state](std::exception_ptr error) {
                       if (error) {
                           try {
                               std::rethrow_exception(error);
                           } catch (const boost::system::system_error& e) {
                               // An escaping operation_aborted counts as Cancelled whether or not
                               // cancel() was called; a task that catches it and returns normally
                               // stays Completed.
                               if (e.code() == asio::error::operation_aborted) {
                                   state->end = TaskEnd::Cancelled;
                               } else {
                                   state->end = TaskEnd::Crashed;
                                   state->crash = e.what();
                               }
                           } catch (const std::exception& e) {
                               state->end = TaskEnd::Crashed;
                               state->crash = e.what();
                           } catch (...) {
                               state->end = TaskEnd::Crashed;
                               state->crash = "unknown exception";
                           }
                           if (state->end == TaskEnd::Crashed)
                               log::get(log::kLib)->error("task {} crashed: {}", state->name, state->crash);
                       }
                       state->done.stop();
                   }));
    return handle;
}

void TaskHandle::cancel() const {
    if (!state_) return;
    // A cancellation signal may only be used from the task's own strand.
    asio::dispatch(state_->strand, [state = state_] {
        if (!state->done.is_stopped()) state->signal.emit(asio::cancellation_type::terminal);
    });
}

bool TaskHandle::finished() const {
    return !state_ || state_->done.is_stopped();
}

Task<TaskEnd> TaskHandle::wait() const {
    if (!state_) co_return TaskEnd::Completed;
    // The local copy keeps the state alive across the suspension, even if this handle is
    // reassigned meanwhile.
    auto state = state_;
    co_await state->done.async_wait(use_task);
    co_return state->end;
}

// Read it after the end: the text is written without a lock, before done is set.
std::string TaskHandle::crash_message() const {
    return state_ ? state_->crash : std::string();
}

}  // namespace norvelle::rt
