#include "upload_processing.hpp"

#include <sys/stat.h>

#include <map>
#include <optional>
#include <variant>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>

#include "jpeg_extractor/extract_preview.hpp"
#include "log.hpp"
#include "platform/file_watcher.hpp"
#include "runtime/periodic_tick.hpp"
#include "text.hpp"

namespace norvelle {
namespace fs = std::filesystem;
using namespace boost::asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;

std::string destination_name(const fs::path& file) {
    const std::string name = file.filename().native();
    std::string stem = file.stem().native();
    if (stem.empty() || !is_valid_utf8(stem)) stem = name;
    return to_valid_utf8(stem) + ".jpg";
}

Json to_json(const TransferLogEntry& e) {
    Json out = Json::object();  // keys in sorted order
    out["filename"] = e.filename;
    out["id"] = e.id;
    out["size_bytes"] = e.size_bytes;
    out["status"] = e.status;
    out["timestamp"] = e.timestamp;
    return out;
}

namespace {

// Size and modification time, read without hashing.
struct Stat {
    std::uint64_t size = 0;
    std::uint64_t secs = 0;
    std::uint32_t nanos = 0;
    bool operator==(const Stat&) const = default;
};

enum class StatError { Missing, Other };

std::variant<Stat, StatError> stat_file(const fs::path& p) {
    struct stat st{};
    if (::stat(p.c_str(), &st) != 0) return errno == ENOENT || errno == ENOTDIR ? StatError::Missing : StatError::Other;
    return Stat{static_cast<std::uint64_t>(st.st_size), static_cast<std::uint64_t>(st.st_mtim.tv_sec),
                static_cast<std::uint32_t>(st.st_mtim.tv_nsec)};
}

bool matches(const Stat& s, const FileVersion& v) {
    return s.size == v.size && s.secs == v.modified_secs && s.nanos == v.modified_nanos;
}

struct Observation {
    std::optional<Stat> seen;
    std::optional<Clock::time_point> changed;
};

// Outcome of one file: done, or retry with the reason.
using FileResult = std::optional<std::string>;
const FileResult kDone = std::nullopt;

// Supported files below root; symbolic links are neither followed nor taken,
// and a folder that cannot be read is skipped.
std::vector<fs::path> walk_tree(const fs::path& root) {
    std::vector<fs::path> out;
    std::error_code ec;
    fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
        std::error_code type_error;
        const auto status = it->symlink_status(type_error);
        if (type_error) continue;
        if (fs::is_regular_file(status) && is_supported_file(it->path())) out.push_back(it->path());
        if (ec) ec.clear();
    }
    return out;
}

class Processor {
public:
    explicit Processor(UploadProcessing ctx) : ctx_(std::move(ctx)), ftp_mode_(ctx_.completed != nullptr) {}

    template <class F>
    auto blocking(F fn) {
        return ctx_.core.blocking(std::move(fn));
    }


    rt::Task<void> run() {
        if (!ftp_mode_) {
            watch_queue_ = std::make_shared<platform::WatchQueue>(co_await rt::asio::this_coro::executor,
                                                                 platform::kWatchQueueSize);
            auto watcher = co_await blocking([root = ctx_.root, q = watch_queue_] {
                return platform::FileWatcher::watch(root, q);
            });
            if (!watcher) {
                co_await report_server_error(ctx_.core, watcher.error().message);
                co_return;
            }
            watcher_ = std::move(*watcher);
        }
        rt::PeriodicTick tick(co_await rt::asio::this_coro::executor, ctx_.pacing.tick);
        int counter = ctx_.pacing.ticks_per_rescan;
        for (;;) {
            // What is ready is taken in a fixed order: stop, completions, watcher, tick.
            // The inputs are drained without waiting, and the wait is on a signal
            // their senders give, so nothing received can be lost in a race.
            if (ctx_.control->is_stopped()) co_return;
            take_ready_inputs();
            auto next = co_await (ctx_.control->wait_stopped() || inputs().async_wait(rt::use_task) || tick.next());
            switch (next.index()) {
                case 0: co_return;
                case 1: break;  // drained at the top of the loop
                case 2:
                    if (counter >= ctx_.pacing.ticks_per_rescan - 1) {
                        counter = 0;
                        if (!co_await rescan()) co_return;
                    } else {
                        ++counter;
                    }
                    if (!co_await pending_pass()) co_return;
                    break;
            }
        }
    }

private:
    // The signal of the one input this mode has.
    rt::WakeupSignal& inputs() { return ftp_mode_ ? ctx_.completed->sent_signal() : watch_queue_->sent_signal(); }

    void take_ready_inputs() {
        if (ftp_mode_)
            while (auto p = ctx_.completed->try_receive()) add_pending(*p);
        if (watch_queue_)
            while (auto e = watch_queue_->try_receive()) add_watch_event(*e);
    }

    void add_pending(const fs::path& p) { pending_.try_emplace(p); }

    void add_watch_event(const platform::WatchEvent& e) {
        if (e.kind == platform::WatchEvent::Kind::Other) return;
        for (const auto& p : e.paths)
            if (is_supported_file(p)) add_pending(p);
    }

    // Finds files that still need work; false when the history refuses all work.
    rt::Task<bool> rescan() {
        struct Found {
            std::vector<fs::path> add;
            std::vector<fs::path> landed;  // in-flight entries the worker has finished
            std::optional<std::string> fatal;
        };
        auto found = co_await blocking([this, in_flight = in_flight_]() -> Found {
            Found out;
            std::vector<fs::path> candidates;
            if (ftp_mode_) {
                auto paths = ctx_.history->unfinished_paths(ctx_.root);
                if (!paths) return Found{{}, {}, paths.error().message};
                candidates = std::move(*paths);
            } else {
                candidates = walk_tree(ctx_.root);
            }
            for (const auto& [path, version] : in_flight) {
                auto r = ctx_.history->lookup(path);
                if (r && *r && (*r)->processed && (*r)->version.same_version(version)) out.landed.push_back(path);
            }
            for (const auto& p : candidates) {
                auto r = ctx_.history->lookup(p);
                if (r && *r && (*r)->processed) {
                    auto s = stat_file(p);
                    if (auto* st = std::get_if<Stat>(&s); st && matches(*st, (*r)->version)) continue;
                }
                out.add.push_back(p);
            }
            return out;
        });
        if (found.fatal) {
            co_await report_server_error(ctx_.core, *found.fatal);
            co_return false;
        }
        for (const auto& p : found.landed) in_flight_.erase(p);
        for (const auto& p : found.add) add_pending(p);
        co_return true;
    }

    // Runs the ready files; false when the stop flag won.
    rt::Task<bool> pending_pass() {
        if (pending_.empty()) co_return true;
        std::vector<fs::path> paths;
        for (const auto& [p, obs] : pending_) paths.push_back(p);
        auto stats = co_await blocking([paths] {
            std::vector<std::variant<Stat, StatError>> out;
            for (const auto& p : paths) out.push_back(stat_file(p));
            return out;
        });
        const auto now = Clock::now();
        std::vector<fs::path> ready;
        for (std::size_t i = 0; i < paths.size(); ++i) {
            auto& obs = pending_[paths[i]];
            if (auto* err = std::get_if<StatError>(&stats[i])) {
                if (*err == StatError::Missing) pending_.erase(paths[i]);
                continue;
            }
            const Stat& st = std::get<Stat>(stats[i]);
            if (ftp_mode_) {
                ready.push_back(paths[i]);
                continue;
            }
            if (!obs.seen || !(*obs.seen == st)) {
                obs.seen = st;
                obs.changed = now;
            }
            if (st.size != 0 && obs.changed && now - *obs.changed >= ctx_.pacing.settle) ready.push_back(paths[i]);
        }
        for (const auto& p : ready) {
            auto outcome = co_await (ctx_.control->wait_stopped() || process(p));
            if (outcome.index() == 0) co_return false;
            const FileResult& result = std::get<1>(outcome);
            if (!result) {
                pending_.erase(p);
            } else {
                log::get(ftp_mode_ ? log::kFtpServer : log::kHotFolder)->warn(kWaitingForFile, path_to_text(p), *result);
                pending_[p].changed = Clock::now();
            }
        }
        co_return true;
    }

    rt::Task<bool> forward_enabled() {
        auto guard = co_await ctx_.core.state().lock.lock();
        co_return ctx_.core.state().forward_enabled;
    }

    rt::Task<FileResult> process(fs::path path) {
        auto& history = *ctx_.history;
        // 1. No free place in the queue while forwarding is on: wait.
        if (!ctx_.queue->has_room() && co_await forward_enabled()) co_return std::string(kQueueFullWaiting);

        // 2. The content, read once, and its version.
        auto snap = co_await history.snapshot(path);
        if (!snap) co_return snap.error().message;
        const FileVersion v = snap->version;

        // 3. to 7. What the history says of it.
        auto record = co_await blocking([&] { return history.lookup(path); });
        if (!record) co_return record.error().message;
        const auto& r = *record;
        if (ftp_mode_ && (!r || !r->ftp_confirmed || !r->version.same_version(v))) co_return kDone;
        if (r && r->processed && r->version.same_version(v)) {
            auto confirmed = co_await blocking([&] { return history.confirm(path, v, ftp_mode_); });
            if (!confirmed) co_return confirmed.error().message;
            in_flight_.erase(path);
            co_return kDone;
        }
        if (auto it = in_flight_.find(path); it != in_flight_.end() && it->second.same_version(v)) co_return kDone;
        if (auto confirmed = co_await blocking([&] { return history.confirm(path, v, ftp_mode_); }); !confirmed)
            co_return confirmed.error().message;

        // 8. to 10. The receive-log entry, once per version: marked before announced.
        if (!path.has_filename()) co_return std::string(kNoFileName);
        const std::string filename = path_to_text(path.filename());
        auto again = co_await blocking([&] { return history.lookup(path); });
        if (!again) co_return again.error().message;
        if (!(*again && (**again).receive_logged)) {
            auto marked = co_await blocking([&] { return history.mark_receive_logged(path, v.size, v.hash); });
            if (!marked) co_return marked.error().message;
            co_await add_transfer_log(filename, v.size);
        }

        // 11. Forwarding off: done with it.
        auto mark_processed = [&]() -> rt::Task<FileResult> {
            auto marked = co_await blocking([&] { return history.mark_processed(path, v.size, v.hash); });
            if (!marked) co_return marked.error().message;
            co_return kDone;
        };
        if (!co_await forward_enabled()) co_return co_await mark_processed();

        // 12. and 13. The preview, on the blocking pool.
        std::string ext = path.extension().native();
        if (!ext.empty()) ext.erase(0, 1);
        for (char& c : ext)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        Result<jpeg_extractor::PreviewJpeg> preview = fail("no preview");
        try {
            preview = co_await blocking([&] {
                return jpeg_extractor::extract_preview(std::span<const std::uint8_t>(snap->bytes.data(), snap->bytes.size()),
                                                       ext);
            });
        } catch (const std::exception& e) {
            co_return std::string(e.what());
        }
        if (!preview) co_return preview.error().message;
        const std::string dest = destination_name(path);

        // 14. Too small to be worth showing: a warning, and no forward.
        if (preview->width < kMinPreviewSide || preview->height < kMinPreviewSide) {
            co_await add_forward_log(ctx_.core, filename, dest, preview->data.size(), ForwardLogStatus::Warning,
                                     fmt::format(kPreviewTooSmall, preview->width, preview->height));
            co_return co_await mark_processed();
        }

        // 15. Offered to the forward queue without waiting.
        ForwardJob job{filename, dest, path,
                       std::make_shared<const std::vector<std::uint8_t>>(std::move(preview->data)), v};
        if (auto offered = ctx_.queue->offer(std::move(job)); !offered)
            co_return fmt::format(kQueueRefused, offered.error().message);
        in_flight_[path] = v;
        co_return kDone;
    }

    rt::Task<void> add_transfer_log(const std::string& filename, std::uint64_t size) {
        TransferLogEntry entry{0, filename, size, "", "completed"};
        {
            auto& st = ctx_.core.state();
            auto guard = co_await st.lock.lock();
            entry.id = ++st.next_transfer_log_id;
            entry.timestamp = rfc3339_local_now();
            push_bounded(st.transfer_logs, entry);
        }
        ctx_.core.host().emit("transfer-log-added", to_json(entry));
    }

    UploadProcessing ctx_;
    const bool ftp_mode_;
    std::shared_ptr<platform::WatchQueue> watch_queue_;
    std::unique_ptr<platform::FileWatcher> watcher_;
    std::map<fs::path, Observation> pending_;
    std::map<fs::path, FileVersion> in_flight_;
};

}  // namespace

rt::Task<void> run_upload_processing(UploadProcessing task) {
    Processor processor(std::move(task));
    co_await processor.run();
}

IntakeTasks start_intake_tasks(Core& core, const fs::path& root, std::shared_ptr<ServiceControl> control,
                               std::shared_ptr<rt::WakeupSignal> wakeup, std::shared_ptr<TransferHistory> history,
                               std::shared_ptr<CompletionChannel> completed) {
    auto queue = std::make_shared<ForwardQueue>(core.runtime().executor(), kForwardQueueSize);
    const char* name = completed ? "upload processing" : "hot folder";
    auto processing = rt::TaskHandle::spawn(
        core.runtime().executor(),
        run_upload_processing(UploadProcessing{core, root, queue, control, history, std::move(completed)}), name);
    auto forward = rt::TaskHandle::spawn(
        core.runtime().executor(),
        run_forward_worker(ForwardWorker{core, std::move(wakeup), std::move(control), std::move(history), queue}),
        "forward worker");
    return IntakeTasks{std::move(processing), std::move(forward)};
}

}  // namespace norvelle
