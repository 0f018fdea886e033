#pragma once
// The forward worker: takes jobs from the forward queue one at a time, in the
// order they were queued, and sends each to the viewer station, retrying a
// failed attempt after a growing pause until it succeeds or the service stops.
// A job that keeps failing steps aside for the jobs behind it and is tried
// again between them, never given up.
// It decides what the history says of a job: whether an earlier attempt's file
// at the station can be kept, the reserved name, and "processed". Every outcome
// the user should see becomes a forward-log entry.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "forwarding/forward_job.hpp"
#include "forwarding/forward_log.hpp"
#include "forwarding/ftp_client.hpp"
#include "history/transfer_history.hpp"
#include "platform/service_control.hpp"
#include "runtime/channel.hpp"
#include "runtime/wakeup_signal.hpp"

namespace norvelle {

// The queue holds 8 jobs, so at most 8 previews wait in memory.
inline constexpr std::size_t kForwardQueueSize = 8;

using ForwardQueue = rt::BoundedChannel<ForwardJob>;

// The pause after the n-th failed attempt: 3, 6, 12, 24, 48, then 60 seconds.
std::uint32_t retry_pause_seconds(std::uint32_t failures);

// How long the worker's waits last. The real values are the defaults; tests
// shrink the unit so they need not sleep through minutes of back-off.
struct ForwardPacing {
    std::chrono::milliseconds second{1000};     // one second of pause
    std::chrono::milliseconds idle_poll{3000};  // re-check while forwarding is off
};

struct ForwardWorker {
    ForwardHost& host;
    rt::asio::thread_pool& pool;  // for the attempts, which block
    std::shared_ptr<rt::WakeupSignal> wakeup;
    std::shared_ptr<ServiceControl> control;
    std::shared_ptr<TransferHistory> history;
    std::shared_ptr<ForwardQueue> queue;
    ForwardPacing pacing{};
};

// Runs until the stop flag is set or the queue is closed and empty.
rt::Task<void> run_forward_worker(ForwardWorker worker);

// The endpoint's identity in reservations: trimmed, lower-case host; port; login name.
EndpointId endpoint_id(const ForwardEndpoint& endpoint);

// One forward attempt of one job (blocking): resumes an earlier attempt's file
// when the station holds exactly the job's bytes, else probes a free name,
// reserves it in the history, stores and verifies, and marks the job processed.
// The name under which the station holds the job's bytes.
// With FTPS, station_fingerprint (when given) receives the station certificate's.
Result<std::string> transfer_job(const ForwardJob& job, const ForwardEndpoint& endpoint,
                                 const std::vector<TcpEndpoint>& addresses, TransferHistory& history,
                                 ServiceControl& control, std::string* station_fingerprint = nullptr);

}  // namespace norvelle
