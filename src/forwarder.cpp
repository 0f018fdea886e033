/*
 * Delivers queued jobs to an FTP endpoint one at a time, repeating each until it succeeds or the
 * worker is stopped. run_forward_worker takes a job and hands it to forward_one, which reads the
 * settings, resolves the address, runs the transfer through Core's blocking call and logs the
 * outcome. After a failure it waits for a growing pause, which the stop flag or a wake-up can end
 * early. Settings, log entries and the wake-up pointer live in Core's state and are touched only
 * under its lock, which is released before network work and host events.
 */
#include "forwarder.hpp"

#include <algorithm>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>

#include "ftp_client.hpp"
#include "log.hpp"
#include "text.hpp"

namespace norvelle {
using namespace boost::asio::experimental::awaitable_operators;

namespace {
// Filled in this order: error text, seconds until the next attempt, failures so far.
constexpr const char* kRetryMessage = "{}。{} 秒後に再送します（{}回目）";
constexpr const char* kTransferCrashed = "転送タスクの異常終了: {}";

struct Settings {
    ForwardEndpoint endpoint;
    bool enabled = false;
};

// Returns copies so the lock is held only for the read. Calling it before each attempt lets edited
// settings reach a job that is already being retried.
rt::Task<Settings> copy_settings(Core& core) {
    auto& st = core.state();
    auto guard = co_await st.lock.lock();
    co_return Settings{ForwardEndpoint{st.forward_ip, st.forward_port, st.forward_username, st.forward_password},
                       st.forward_enabled};
}

enum class WaitEnd { Stopped, Elapsed, Woken };

// Waits for the stop flag, the time or the wake-up signal, whichever is first.
rt::Task<WaitEnd> pause(ForwardWorker& w, std::chrono::milliseconds how_long) {
    rt::asio::steady_timer timer(co_await rt::asio::this_coro::executor, how_long);
    auto first = co_await (w.control->wait_stopped() || timer.async_wait(rt::use_task) ||
                           w.wakeup->async_wait(rt::use_task));
    // The index follows the order of the operands above. The flag is checked again because a stop
    // can arrive together with the timer or the wake-up, and a stop must win.
    if (first.index() == 0 || w.control->is_stopped()) co_return WaitEnd::Stopped;
    co_return first.index() == 1 ? WaitEnd::Elapsed : WaitEnd::Woken;
}

enum class JobEnd { Done, WorkerEnds };

// There is no limit on attempts, so a job that keeps failing holds back those queued behind it.
// The failure count belongs to this job and starts afresh with the next.
rt::Task<JobEnd> forward_one(ForwardWorker& w, const ForwardJob& job) {
    std::uint32_t failures = 0;
    const std::uint64_t size = job.data ? job.data->size() : 0;
    for (;;) {
        if (w.control->is_stopped()) co_return JobEnd::WorkerEnds;
        const Settings settings = co_await copy_settings(w.core);
        // Waiting here is not a failure: it neither raises the count nor adds a log entry.
        if (!settings.enabled || trim_blanks(settings.endpoint.address).empty()) {
            // The job waits, and the queue behind it fills, until forwarding is on.
            if (co_await pause(w, w.pacing.idle_poll) == WaitEnd::Stopped) co_return JobEnd::WorkerEnds;
            continue;
        }

        Result<std::string> sent = fail("no attempt");
        auto addresses = co_await resolve_endpoint(settings.endpoint.address, settings.endpoint.port, w.control);
        if (!addresses) {
            sent = std::move(addresses).error();
        } else {
            try {
                // The captures refer to locals of this coroutine, so the call must be awaited here
                // and not detached.
                sent = co_await w.core.blocking([&job, &settings, &addresses, &w] {
                    return transfer_job(job, settings.endpoint, *addresses, *w.history, *w.control);
                });
            } catch (const std::exception& e) {
                // An exception is treated as an ordinary failed attempt and retried; if it
                // escaped, it would end the worker.
                sent = fail(fmt::format(kTransferCrashed, e.what()));
            }
        }
        // A stop ends the worker whatever the attempt came to, without an entry.
        if (w.control->is_stopped()) co_return JobEnd::WorkerEnds;

        if (sent) {
            // The completed entry shows the name the transfer returned; a retry entry shows the
            // one the job asked for.
            co_await add_forward_log(w.core, job.source_filename, *sent, size, ForwardLogStatus::Completed,
                                     std::nullopt);
            co_return JobEnd::Done;
        }
        // Stops at the maximum, since wrapping to 0 would bring back the shortest pause.
        if (failures < std::numeric_limits<std::uint32_t>::max()) ++failures;
        const std::uint32_t seconds = retry_pause_seconds(failures);
        log::get(log::kForwarder)->warn("{}: {}", job.source_filename, sent.error().message);
        co_await add_forward_log(w.core, job.source_filename, job.dest_filename, size, ForwardLogStatus::Retrying,
                                 fmt::format(kRetryMessage, sent.error().message, seconds, failures));
        // A wake-up cuts this pause short but keeps the count, so another failure still lengthens
        // the next one.
        if (co_await pause(w, w.pacing.second * seconds) == WaitEnd::Stopped) co_return JobEnd::WorkerEnds;
    }
}

}  // namespace

std::uint32_t retry_pause_seconds(std::uint32_t failures) {
    // Failures 1 to 5 give 3, 6, 12, 24 and 48 seconds; the sixth would give 96 and is cut to 60.
    // Limiting the doublings also keeps the shift within the width of the type.
    const std::uint32_t doublings = std::min<std::uint32_t>(failures == 0 ? 0 : failures - 1, 5);
    return std::min<std::uint32_t>(3u << doublings, 60);
}

// The worker is taken by value so it lives in the coroutine frame; the helpers hold references to
// it across their waits.
rt::Task<void> run_forward_worker(ForwardWorker w) {
    for (;;) {
        auto next = co_await (w.control->wait_stopped() || w.queue->receive());
        if (next.index() == 0 || w.control->is_stopped()) co_return;
        auto job = std::get<1>(std::move(next));
        if (!job) co_return;  // closed and drained
        if (co_await forward_one(w, *job) == JobEnd::WorkerEnds) co_return;
    }
}

Json to_json(const ForwardLogEntry& e) {
    Json out = Json::object();  // keys in sorted order
    out["dest_filename"] = e.dest_filename;
    out["id"] = e.id;
    out["message"] = e.message ? Json(*e.message) : Json(nullptr);
    out["size_bytes"] = e.size_bytes;
    out["source_filename"] = e.source_filename;
    out["status"] = std::string(to_text(e.status));
    out["timestamp"] = e.timestamp;
    return out;
}

// The strings are taken by value because the coroutine may suspend at the lock, when a caller's
// temporaries could be gone.
rt::Task<void> add_forward_log(Core& core, std::string source_filename, std::string dest_filename,
                               std::uint64_t size_bytes, ForwardLogStatus status, std::optional<std::string> message) {
    ForwardLogEntry entry{0, std::move(source_filename), std::move(dest_filename), size_bytes, status,
                          std::move(message), ""};
    {
        auto& st = core.state();
        auto guard = co_await st.lock.lock();
        // Numbering, stamping and storing under one lock keeps the ids in the order of the list.
        entry.id = ++st.next_forward_log_id;
        entry.timestamp = rfc3339_local_now();
        push_bounded(st.forward_logs, entry);
    }
    core.host().emit("forward-log-added", to_json(entry));
}

rt::Task<Status> retry_forward_now(Core& core) {
    std::shared_ptr<rt::WakeupSignal> wakeup;
    {
        auto guard = co_await core.state().lock.lock();
        // The copied pointer keeps the signal alive after the lock is released. Success means only
        // that the signal was given, not that a transfer worked.
        wakeup = core.state().forward_wakeup;
    }
    if (!wakeup) co_return fail(kForwardNotRunning);
    wakeup->notify();
    co_return Status{};
}

}  // namespace norvelle
