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
#include <mutex>
#include <optional>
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

// The queue holds 8 jobs, and the bytes they hold at most 128 MiB: a RAW's
// preview or a turned JPEG is a few megabytes, so 8 of them fit many times,
// while 8 large pictures cannot take the machine's memory. A JPEG sent as it
// was uploaded holds nothing (it is read from its file when sent).
inline constexpr std::size_t kForwardQueueSize = 8;
inline constexpr std::uint64_t kForwardQueueBytes = std::uint64_t(128) << 20;

// The forward queue: a bounded channel of jobs that also bounds the bytes its
// jobs hold. A job that does not fit is refused like a job for a full queue;
// a job larger than the whole bound is still taken into a queue that holds
// no bytes, so that no job waits forever.
class ForwardQueue {
  public:
    ForwardQueue(rt::Executor ex, std::size_t jobs, std::uint64_t bytes = kForwardQueueBytes);

    // Hands the job over only if it fits now; on failure it stays with the caller.
    Status offer(ForwardJob&& job);
    // Waits for a free place among the jobs (the byte bound is the offer's, the
    // road every picture takes). Fails only when the queue is closed.
    rt::Task<Status> send(ForwardJob job);
    // The next job, or nothing once the queue is closed and drained.
    rt::Task<std::optional<ForwardJob>> receive();
    std::optional<ForwardJob> try_receive();
    // Given after every job that went in (see BoundedChannel::sent_signal).
    rt::WakeupSignal& sent_signal() { return channel_.sent_signal(); }

    // Whether an offer of a job holding `bytes` would fit now (it may not a
    // moment later).
    bool has_room(std::uint64_t bytes = 0) const;
    // The bytes the queued jobs hold, and their number.
    std::uint64_t held_bytes() const;
    std::size_t queued() const;
    void close() { channel_.close(); }
    bool is_open() const { return channel_.is_open(); }

  private:
    // Under mutex_.
    bool fits(std::uint64_t bytes) const;
    void taken(const std::optional<ForwardJob>& job);

    rt::BoundedChannel<ForwardJob> channel_;
    std::uint64_t most_bytes_;
    mutable std::mutex mutex_;
    std::uint64_t held_ = 0;  // bytes of the jobs queued (or being queued)
    std::size_t jobs_ = 0;    // and their number
};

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
