#include "forwarding/forwarder.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "base/error_advice.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "platform/files.hpp"

namespace norvelle {
using namespace boost::asio::experimental::awaitable_operators;

namespace {
constexpr const char* kRetryMessage = "{}。{} 秒後に再送します（{}回目）";
constexpr const char* kTransferCrashed = "転送タスクの異常終了: {}";
constexpr const char* kResendCheck = "再送先の内容確認失敗: {}";
constexpr const char* kReserve = "宛先予約の保存失敗: {}";
constexpr const char* kProcessed = "転送完了履歴の保存失敗: {}";
constexpr const char* kSourceOpen = "転送元ファイルを開けません: {}";
constexpr const char* kSourceRead = "転送元ファイルの読み取り失敗: {}";
constexpr const char* kSourceChanged =
    "転送元ファイルが受信したときの内容から変わったため、この内容は転送しません（新しい内容は改めて転送します"
    "）";

// A JPEG sent as it was uploaded is read from its file a chunk at a time;
// memory holds one chunk, never the file.
constexpr std::size_t kSendChunk = 1 << 20;

// The received file of a job that sends its file, read in order a chunk at a
// time, checking that what is read is the job's version (its size and hash).
class JobFileReader {
  public:
    explicit JobFileReader(const ForwardJob& job) : job_(job) {}

    Status open() {
        auto opened = platform::open_regular_file(job_.path);
        if (!opened) return fail(fmt::format(kSourceOpen, path_to_text(job_.path)), opened.error().cause);
        file_ = std::move(*opened);
        auto stamp = file_.stamp();
        if (!stamp) return fail(fmt::format(kSourceRead, stamp.error().message));
        if (stamp->size != job_.version.size) return fail(kSourceChanged);
        buffer_.resize(kSendChunk);
        return {};
    }

    // The next up to `most` bytes; empty at the end, once they proved to be the version.
    Result<std::span<const std::uint8_t>> next(std::size_t most = kSendChunk) {
        auto n = file_.read_at(offset_, buffer_.data(), std::min(most, buffer_.size()));
        if (!n) return fail(fmt::format(kSourceRead, n.error().message));
        if (*n == 0) {
            if (offset_ != job_.version.size || hash_ != job_.version.hash) return fail(kSourceChanged);
            return std::span<const std::uint8_t>();
        }
        if (*n > job_.version.size - offset_) return fail(kSourceChanged);
        hash_ = fnv1a(buffer_.data(), *n, hash_);
        offset_ += *n;
        return std::span<const std::uint8_t>(buffer_.data(), *n);
    }

  private:
    const ForwardJob& job_;
    platform::ReadOnlyFile file_;
    std::vector<std::uint8_t> buffer_;
    std::uint64_t offset_ = 0;
    std::uint64_t hash_ = kFnvOffset;
};

// Whether the station's file name holds exactly the job's file, compared a
// chunk at a time with the file as it is read.
Result<bool> remote_matches_file(FtpConnection& connection, const std::string& name, const ForwardJob& job) {
    auto answer = connection.size(name);
    if (!answer) return std::move(answer).error();
    if (!answer->size || *answer->size != job.version.size) return false;
    JobFileReader local(job);
    if (auto opened = local.open(); !opened) return std::move(opened).error();
    bool same = true;
    std::optional<Error> failed;
    auto got =
        retrieve_file(connection, name, job.version.size + 1, [&](std::span<const std::uint8_t> remote) {
            while (same && !remote.empty()) {
                auto mine = local.next(remote.size());
                if (!mine) {
                    failed.emplace(std::move(mine).error());
                    same = false;
                    return;
                }
                if (mine->empty() || !std::equal(mine->begin(), mine->end(), remote.begin())) {
                    same = false;
                    return;
                }
                remote = remote.subspan(mine->size());
            }
        });
    if (!got) return std::move(got).error();
    if (failed && failed->message != kSourceChanged) return std::move(*failed);
    if (!same) return false;
    // The station's file ended where the job's does, and the job's file is still its version.
    auto end = local.next();
    if (!end) return end.error().message == kSourceChanged ? Result<bool>(false) : Result<bool>(end.error());
    return end->empty();
}

// Whether the station's file name holds exactly bytes: its size first, then its content.
Result<bool> remote_matches(FtpConnection& connection, const std::string& name,
                            std::span<const std::uint8_t> bytes) {
    auto answer = connection.size(name);
    if (!answer) return std::move(answer).error();
    if (!answer->size || *answer->size != bytes.size()) return false;
    // At most one byte more than ours: a larger file costs little.
    auto remote = retrieve_file(connection, name, bytes.size() + 1);
    if (!remote) return std::move(remote).error();
    return remote->size() == bytes.size() && std::equal(bytes.begin(), bytes.end(), remote->begin());
}

enum class WaitEnd { Stopped, Elapsed, Woken };

// Waits for the stop flag, the time or the wake-up signal, whichever is first.
rt::Task<WaitEnd> pause(ForwardWorker& w, std::chrono::milliseconds how_long) {
    rt::asio::steady_timer timer(co_await rt::asio::this_coro::executor, how_long);
    auto first = co_await (w.control->wait_stopped() || timer.async_wait(rt::use_task) ||
                           w.wakeup->async_wait(rt::use_task));
    if (first.index() == 0 || w.control->is_stopped()) co_return WaitEnd::Stopped;
    co_return first.index() == 1 ? WaitEnd::Elapsed : WaitEnd::Woken;
}

enum class JobEnd { Done, SteppedAside, WorkerEnds };

// How a job is tried: until it is sent; until it is sent or has failed often
// enough to step aside for the jobs behind it; or once (a job that stepped
// aside earlier, on its turn).
enum class Tries { UntilSent, MayStepAside, Once };

// A job that keeps failing (a station that refuses its name, say, or the
// download its resume check needs) would hold every job behind it forever.
// After this many failed attempts in a row, while other jobs wait, it steps
// aside: the worker keeps it, with its attempt counter, and tries it again
// once its pause is over and no queued job is waiting. It is never given up,
// and its record stays unprocessed until it is sent.
constexpr std::uint32_t kStepAsideAfter = 3;
// Jobs kept aside at most, and the bytes they hold, so that previews held in
// memory stay bounded as in the queue; with this many aside, a failing job is
// retried in place again.
constexpr std::size_t kMostAside = kForwardQueueSize;
constexpr std::uint64_t kMostAsideBytes = kForwardQueueBytes;

using Clock = std::chrono::steady_clock;

struct AsideJob {
    ForwardJob job;
    std::uint32_t failures = 0;
    Clock::time_point due;
};

// Sends one job, retrying after growing pauses as `tries` allows. failures is
// the job's attempt counter, kept across turns; retry_in is the pause a job
// that steps aside is owed.
rt::Task<JobEnd> forward_one(ForwardWorker& w, const ForwardJob& job, Tries tries, std::uint32_t& failures,
                             std::chrono::milliseconds& retry_in) {
    const std::uint64_t size = job.send_size();
    for (;;) {
        if (w.control->is_stopped()) co_return JobEnd::WorkerEnds;
        const ForwardSettings settings = co_await w.host.forward_settings();
        if (!settings.enabled || trim_blanks(settings.endpoint.address).empty()) {
            if (tries == Tries::Once) {
                retry_in = w.pacing.idle_poll;
                co_return JobEnd::SteppedAside;
            }
            // The job waits, and the queue behind it fills, until forwarding is on.
            if (co_await pause(w, w.pacing.idle_poll) == WaitEnd::Stopped) co_return JobEnd::WorkerEnds;
            continue;
        }

        Result<std::string> sent = fail("no attempt");
        auto addresses =
            co_await resolve_endpoint(settings.endpoint.address, settings.endpoint.port, w.control);
        if (!addresses) {
            sent = std::move(addresses).error();
        } else {
            try {
                sent = co_await rt::run_blocking(w.pool, [&job, &settings, &addresses, &w] {
                    return transfer_job(job, settings.endpoint, *addresses, *w.history, *w.control);
                });
            } catch (const std::exception& e) {
                sent = fail(fmt::format(kTransferCrashed, e.what()));
            }
        }
        // A stop ends the worker whatever the attempt came to, without an entry.
        if (w.control->is_stopped()) co_return JobEnd::WorkerEnds;

        if (sent) {
            co_await w.host.add_forward_log(ForwardLogEntry{0,
                                                            job.source_filename,
                                                            *sent,
                                                            size,
                                                            ForwardLogStatus::Completed,
                                                            std::nullopt,
                                                            {},
                                                            job.thumbnail});
            w.host.note_picture({job.path, job.version, PictureStep::Sent});
            co_return JobEnd::Done;
        }
        // The file is no longer the version the job is of: no attempt can send
        // it, and the new version is a job of its own.
        if (sent.error().message == kSourceChanged) {
            log::get(log::kForwarder)->warn("{}: {}", job.source_filename, sent.error().message);
            co_await w.host.add_forward_log(ForwardLogEntry{0,
                                                            job.source_filename,
                                                            job.dest_filename,
                                                            size,
                                                            ForwardLogStatus::Error,
                                                            sent.error().message,
                                                            {},
                                                            job.thumbnail});
            w.host.note_picture({job.path, job.version, PictureStep::NotSent});
            co_return JobEnd::Done;
        }
        if (failures < std::numeric_limits<std::uint32_t>::max()) ++failures;
        const std::uint32_t seconds = retry_pause_seconds(failures);
        // The reason may quote the station: disarmed for the log file and the page.
        sent = fail(log_safe(sent.error().message));
        log::get(log::kForwarder)->warn("{}: {}", job.source_filename, sent.error().message);
        w.host.note_picture({job.path, job.version, PictureStep::Failed, sent.error().message});
        co_await w.host.add_forward_log(
            ForwardLogEntry{0,
                            job.source_filename,
                            job.dest_filename,
                            size,
                            ForwardLogStatus::Retrying,
                            fmt::format(kRetryMessage, sent.error().message, seconds, failures),
                            {},
                            job.thumbnail});
        if (tries == Tries::Once || (tries == Tries::MayStepAside && failures >= kStepAsideAfter)) {
            retry_in = w.pacing.second * seconds;
            co_return JobEnd::SteppedAside;
        }
        if (co_await pause(w, w.pacing.second * seconds) == WaitEnd::Stopped) co_return JobEnd::WorkerEnds;
    }
}

// The next job to try: a queued one first; otherwise the job aside whose pause
// ends first, once it has ended, unless a queued job arrives meanwhile. "Retry
// now" ends every pause. Nothing when the worker is to end.
rt::Task<std::optional<AsideJob>> next_job(ForwardWorker& w, std::vector<AsideJob>& aside) {
    for (;;) {
        if (w.control->is_stopped()) co_return std::nullopt;
        if (aside.empty()) {
            auto next = co_await (w.control->wait_stopped() || w.queue->receive());
            if (next.index() == 0 || w.control->is_stopped()) co_return std::nullopt;
            auto job = std::get<1>(std::move(next));
            if (!job) co_return std::nullopt;  // closed and drained
            co_return AsideJob{std::move(*job), 0, {}};
        }
        if (auto queued = w.queue->try_receive()) co_return AsideJob{std::move(*queued), 0, {}};
        auto first = std::min_element(aside.begin(), aside.end(),
                                      [](const AsideJob& a, const AsideJob& b) { return a.due < b.due; });
        if (first->due <= Clock::now()) {
            AsideJob out = std::move(*first);
            aside.erase(first);
            co_return out;
        }
        // The queue's signal rather than a receive: a receive that loses the
        // race may already hold a job.
        rt::asio::steady_timer timer(co_await rt::asio::this_coro::executor, first->due);
        auto woke = co_await (w.control->wait_stopped() || w.queue->sent_signal().async_wait(rt::use_task) ||
                              timer.async_wait(rt::use_task) || w.wakeup->async_wait(rt::use_task));
        if (woke.index() == 3)
            for (auto& a : aside) a.due = Clock::now();
    }
}

}  // namespace

ForwardQueue::ForwardQueue(rt::Executor ex, std::size_t jobs, std::uint64_t bytes)
    : channel_(std::move(ex), jobs), most_bytes_(bytes) {}

bool ForwardQueue::fits(std::uint64_t bytes) const {
    return bytes == 0 || held_ == 0 || (bytes <= most_bytes_ && held_ <= most_bytes_ - bytes);
}

Status ForwardQueue::offer(ForwardJob&& job) {
    const std::uint64_t bytes = job.held_bytes();
    {
        std::lock_guard lock(mutex_);
        if (!channel_.is_open()) return fail(rt::kChannelClosed);
        if (!fits(bytes)) return fail(rt::kChannelFull);
        held_ += bytes;  // counted before it goes in: a receive may take it at once
        ++jobs_;
    }
    auto offered = channel_.offer(std::move(job));
    if (!offered) {
        std::lock_guard lock(mutex_);
        held_ -= bytes;
        --jobs_;
    }
    return offered;
}

rt::Task<Status> ForwardQueue::send(ForwardJob job) {
    const std::uint64_t bytes = job.held_bytes();
    {
        std::lock_guard lock(mutex_);
        held_ += bytes;
        ++jobs_;
    }
    auto sent = co_await channel_.send(std::move(job));
    if (!sent) {
        std::lock_guard lock(mutex_);
        held_ -= bytes;
        --jobs_;
    }
    co_return sent;
}

void ForwardQueue::taken(const std::optional<ForwardJob>& job) {
    if (!job) return;
    std::lock_guard lock(mutex_);
    held_ -= job->held_bytes();
    --jobs_;
}

rt::Task<std::optional<ForwardJob>> ForwardQueue::receive() {
    auto job = co_await channel_.receive();
    taken(job);
    co_return job;
}

std::optional<ForwardJob> ForwardQueue::try_receive() {
    auto job = channel_.try_receive();
    taken(job);
    return job;
}

bool ForwardQueue::has_room(std::uint64_t bytes) const {
    if (!channel_.has_room()) return false;
    std::lock_guard lock(mutex_);
    return fits(bytes);
}

std::uint64_t ForwardQueue::held_bytes() const {
    std::lock_guard lock(mutex_);
    return held_;
}

std::size_t ForwardQueue::queued() const {
    std::lock_guard lock(mutex_);
    return jobs_;
}

std::uint32_t retry_pause_seconds(std::uint32_t failures) {
    const std::uint32_t doublings = std::min<std::uint32_t>(failures == 0 ? 0 : failures - 1, 5);
    return std::min<std::uint32_t>(3u << doublings, 60);
}

rt::Task<void> run_forward_worker(ForwardWorker w) {
    std::vector<AsideJob> aside;
    for (;;) {
        auto next = co_await next_job(w, aside);
        if (!next) co_return;
        const bool its_turn_again = next->due != Clock::time_point{};
        std::uint64_t aside_bytes = 0;
        for (const auto& a : aside) aside_bytes += a.job.held_bytes();
        const bool aside_full = aside.size() >= kMostAside || aside_bytes >= kMostAsideBytes;
        const Tries tries = its_turn_again ? Tries::Once
                            : aside_full   ? Tries::UntilSent
                                           : Tries::MayStepAside;
        std::chrono::milliseconds retry_in{0};
        switch (co_await forward_one(w, next->job, tries, next->failures, retry_in)) {
            case JobEnd::WorkerEnds:
                co_return;
            case JobEnd::Done:
                break;
            case JobEnd::SteppedAside:
                next->due = Clock::now() + retry_in;
                aside.push_back(std::move(*next));
                break;
        }
    }
}

std::string_view to_text(ForwardLogStatus status) {
    switch (status) {
        case ForwardLogStatus::Completed:
            return "completed";
        case ForwardLogStatus::Error:
            return "error";
        case ForwardLogStatus::Warning:
            return "warning";
        case ForwardLogStatus::Sending:
            return "sending";
        case ForwardLogStatus::Retrying:
            return "retrying";
    }
    return "error";
}

EndpointId endpoint_id(const ForwardEndpoint& endpoint) {
    return EndpointId{ascii_lower(trim_blanks(endpoint.address)), endpoint.port, endpoint.username};
}

Result<std::string> transfer_job(const ForwardJob& job, const ForwardEndpoint& endpoint,
                                 const std::vector<TcpEndpoint>& addresses, TransferHistory& history,
                                 ServiceControl& control, std::string* station_fingerprint) {
    const std::uint64_t size = job.version.size, hash = job.version.hash;
    const std::span<const std::uint8_t> bytes(job.data ? job.data->data() : nullptr,
                                              job.data ? job.data->size() : 0);

    std::optional<Reservation> resume;
    auto record = history.lookup(job.path);
    if (!record) return std::move(record).error();
    if (*record && (*record)->version.same_content(size, hash)) resume = (*record)->reservation;

    // Whatever happens from here on, the attempt's sockets are closed at its end.
    struct CloseSockets {
        ServiceControl& control;
        ~CloseSockets() { control.close_sockets(); }
    } close_at_end{control};

    auto connection = connect_and_login(addresses, endpoint, control, kForwardingTimeouts);
    if (!connection) return std::move(connection).error();
    if (station_fingerprint) *station_fingerprint = connection->station_fingerprint();
    const EndpointId id = endpoint_id(endpoint);

    std::string dest;
    bool already_there = false;
    if (resume && resume->endpoint == id) {
        auto matches = job.sends_file() ? remote_matches_file(*connection, resume->filename, job)
                                        : remote_matches(*connection, resume->filename, bytes);
        if (!matches)
            return matches.error().message == kSourceChanged
                       ? std::move(matches).error()
                       : fail(fmt::format(kResendCheck, matches.error().message));
        already_there = *matches;
        dest = resume->filename;
    } else {
        dest = job.dest_filename;
    }
    if (!already_there) {
        auto chosen = choose_destination_name(*connection, dest);
        if (!chosen) return std::move(chosen).error();
        dest = *chosen;
        if (auto reserved = history.reserve(job.path, size, hash, Reservation{id, dest}); !reserved)
            return fail(fmt::format(kReserve, explained(reserved.error())));
        if (auto running = control.ensure_running(); !running) return std::move(running).error();
        if (job.sends_file()) {
            JobFileReader source(job);
            if (auto opened = source.open(); !opened) return std::move(opened).error();
            auto stored = store_file(*connection, dest, job.version.size, [&] { return source.next(); });
            if (!stored) return std::move(stored).error();
        } else if (auto stored = store_file(*connection, dest, bytes); !stored) {
            return std::move(stored).error();
        }
    }

    connection->control().close();
    if (auto marked = history.mark_processed(job.path, size, hash); !marked)
        return fail(fmt::format(kProcessed, explained(marked.error())));
    return dest;
}

}  // namespace norvelle
