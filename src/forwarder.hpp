#pragma once
// The forward worker: takes jobs from the forward queue one at a time, in the
// order they were queued, and sends each to the viewer station, retrying a
// failed attempt after a growing pause until it succeeds or the service stops.
// Every outcome the user should see becomes a forward-log entry.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core.hpp"
#include "forward_job.hpp"
#include "runtime/channel.hpp"
#include "runtime/wakeup_signal.hpp"
#include "service_control.hpp"
#include "transfer_history.hpp"

namespace norvelle {

inline constexpr const char* kForwardNotRunning = "転送サービスが起動していません";
inline constexpr std::size_t kForwardQueueSize = 8;

using ForwardQueue = rt::BoundedChannel<ForwardJob>;

// The pause after the n-th failed attempt: 3, 6, 12, 24, 48, then 60 seconds.
std::uint32_t retry_pause_seconds(std::uint32_t failures);

// How long the worker's waits last. The real values are the defaults; tests
// shrink the unit so they need not sleep through minutes of back-off.
struct ForwardPacing {
    std::chrono::milliseconds second{1000};  // one second of pause
    std::chrono::milliseconds idle_poll{3000};  // re-check while forwarding is off
};

struct ForwardWorker {
    Core& core;
    std::shared_ptr<rt::WakeupSignal> wakeup;
    std::shared_ptr<ServiceControl> control;
    std::shared_ptr<TransferHistory> history;
    std::shared_ptr<ForwardQueue> queue;
    ForwardPacing pacing{};
};

// Runs until the stop flag is set or the queue is closed and empty.
rt::Task<void> run_forward_worker(ForwardWorker worker);

Json to_json(const ForwardLogEntry& entry);
// Appends an entry (the newest 500 are kept) and announces it to the page.
rt::Task<void> add_forward_log(Core& core, std::string source_filename, std::string dest_filename,
                               std::uint64_t size_bytes, ForwardLogStatus status, std::optional<std::string> message);

// Wakes the worker of the running service: a wait in progress ends at once,
// otherwise the next one does.
rt::Task<Status> retry_forward_now(Core& core);

}  // namespace norvelle
