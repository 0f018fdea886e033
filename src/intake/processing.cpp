#include "intake/processing.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <deque>
#include <map>
#include <optional>
#include <variant>

#include "base/log.hpp"
#include "base/text.hpp"
#include "jpeg_extractor/extract_preview.hpp"
#include "jpeg_extractor/thumbnail.hpp"
#include "runtime/periodic_tick.hpp"

namespace norvelle {
namespace fs = std::filesystem;
using namespace boost::asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;

std::string destination_name(const fs::path& file) {
    const std::string name = native_utf8(file.filename());
    std::string stem = native_utf8(file.stem());
    if (stem.empty() || !is_valid_utf8(stem)) stem = name;
    return to_valid_utf8(stem) + ".jpg";
}

bool is_supported_name(const fs::path::string_type& name) {
    static constexpr std::string_view kExtensions[] = {"jpg", "jpeg", "arw", "cr2",  "cr3",
                                                       "nef", "nrw",  "raf", "rw2",  "rwl",
                                                       "orf", "dng",  "hif", "heif", "heic"};
    // The extension as path::extension() finds it: after the last dot, unless
    // that dot begins the name.
    const auto dot = name.rfind(fs::path::value_type('.'));
    if (dot == fs::path::string_type::npos || dot == 0) return false;
    const std::size_t length = name.size() - dot - 1;
    char lower[4];
    if (length == 0 || length > sizeof lower) return false;
    for (std::size_t i = 0; i < length; ++i) {
        const auto c = name[dot + 1 + i];
        if (c < 0x20 || c > 0x7e) return false;  // none of them has a letter outside ASCII
        lower[i] = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    }
    const std::string_view ext(lower, length);
    return std::find(std::begin(kExtensions), std::end(kExtensions), ext) != std::end(kExtensions);
}

bool is_supported_file(const fs::path& file) {
    return is_supported_name(file.filename().native());
}

bool is_movie_file(const fs::path& file) {
    // What the cameras that upload here record: MP4 and MOV (XAVC, H.264 and
    // H.265 of every maker), Canon's Cinema RAW Light (CRM), AVCHD streams
    // (MTS, M2TS), XDCAM (MXF), Motion JPEG (AVI) and Nikon's N-RAW (NEV).
    static constexpr std::string_view kMovies[] = {"mp4", "mov", "crm", "mts", "m2ts", "mxf", "avi", "nev"};
    const std::string ext = native_utf8(file.extension());
    if (ext.size() < 2 || !is_valid_utf8(ext)) return false;
    const std::string lower = ascii_lower(std::string_view(ext).substr(1));
    return std::find(std::begin(kMovies), std::end(kMovies), lower) != std::end(kMovies);
}

namespace {

using platform::FileStamp;
using platform::StampError;

struct Observation {
    std::optional<FileStamp> seen;
    std::optional<Clock::time_point> changed;
    int failures = 0;              // attempts in a row that failed
    Clock::time_point next_try{};  // no attempt before this
    bool warned = false;           // the user was shown why it is not forwarded
    // The bytes of the job last built of it that did not fit into the forward
    // queue: it is read again only once they would fit.
    std::uint64_t waiting_bytes = 0;
    // The thumbnail of the version `thumbnail_of`: every entry of that
    // version shows the same one, across retries.
    ThumbnailRef thumbnail;
    FileVersion thumbnail_of;
};

// Why one file's attempt did not finish. A full queue is waited out tick by
// tick; a failure the same bytes would give again (Repeats) is not retried
// for that version; anything else is retried after a pause that grows with
// each failure.
struct Failure {
    enum class Kind { QueueFull, NoPreview, BadName, Repeats, Other };
    Failure(std::string why, Kind k = Kind::Other) : reason(std::move(why)), kind(k) {}
    std::string reason;
    Kind kind;
    FileVersion version{};  // of Repeats: the version that gives it
};

// The versions whose preview failed on content read whole: the extraction
// is a function of the bytes, so they are not tried again until the file
// changes. Held in memory only (a restart tries each once more), and at most
// kMaxRemembered of them: past that the oldest is forgotten and at worst
// tried once more.
class RepeatingFailures {
  public:
    static constexpr std::size_t kMaxRemembered = 1024;

    bool holds(const fs::path& path, const FileVersion& v) const {
        const auto it = by_path_.find(path);
        return it != by_path_.end() && it->second.same_version(v);
    }
    void remember(const fs::path& path, const FileVersion& v) {
        if (auto [it, added] = by_path_.insert_or_assign(path, v); !added) return;
        order_.push_back(path);
        if (order_.size() > kMaxRemembered) {
            by_path_.erase(order_.front());
            order_.pop_front();
        }
    }

  private:
    std::map<fs::path, FileVersion> by_path_;
    std::deque<fs::path> order_;  // oldest first, each path once
};

// A preview that the same bytes can never give: one entry, and no retry
// until the file changes.
constexpr const char* kPreviewFailed = "プレビューを作成できないため転送しません: {}";
constexpr const char* kNotRetried = "同じ内容では再試行しません ({}): {}";

// The longest pause between two attempts at a file that keeps failing.
constexpr std::chrono::seconds kLongestRetryPause{60};

// The most of a JPEG upload read into memory for its preview and thumbnail:
// its picture up to the end marker, which a camera's largest JPEG (100
// megapixels at the finest quality, about 60 MB) keeps far below. A JPEG
// passed through unchanged is sent from its file; what follows its picture
// is hashed, never held.
constexpr std::uint64_t kMostJpegHead = std::uint64_t(128) << 20;

// A picture file larger than any camera writes (kSnapshotMostHeld) is never
// held: it is kept and logged, and its version is not forwarded.
constexpr const char* kPictureTooLarge = "ファイルが大きすぎるため転送しません（{} MB、上限 {} MB）";

bool is_jpeg_extension(std::string_view ext) {
    return ext == "jpg" || ext == "jpeg";
}

// What the preview needs of a file: the head of a JPEG, the whole of anything else.
KeepBytes content_to_keep(std::string_view ext) {
    if (is_jpeg_extension(ext))
        return KeepBytes{kMostJpegHead, [](std::span<const std::uint8_t> head) {
                             return jpeg_extractor::holds_jpeg_picture(head);
                         }};
    return KeepBytes{};
}

// Outcome of one file: done, or retry with the reason.
using FileResult = std::optional<Failure>;
const FileResult kDone = std::nullopt;

class Processor {
  public:
    explicit Processor(Processing ctx) : ctx_(std::move(ctx)), source_(*ctx_.source) {}

    template <class F>
    auto blocking(F fn) {
        return rt::run_blocking(ctx_.pool, std::move(fn));
    }

    rt::Task<void> run() {
        if (auto opened = co_await source_.open(ctx_.pool); !opened) {
            co_await ctx_.host.report_error(opened.error().message);
            co_return;
        }
        rt::PeriodicTick tick(co_await rt::asio::this_coro::executor, ctx_.pacing.tick);
        int counter = ctx_.pacing.ticks_per_rescan;
        for (;;) {
            // What is ready is taken in a fixed order: stop, arrivals, tick. The
            // arrivals are drained without waiting, and the wait is on a signal
            // their senders give, so nothing received can be lost in a race.
            if (ctx_.control->is_stopped()) co_return;
            take_arrivals();
            auto next = co_await (ctx_.control->wait_stopped() ||
                                  source_.arrivals().async_wait(rt::use_task) || tick.next());
            switch (next.index()) {
                case 0:
                    co_return;
                case 1:
                    break;  // drained at the top of the loop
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
    void take_arrivals() {
        arrived_.clear();
        source_.take_arrivals(arrived_);
        for (const auto& p : arrived_) pending_.try_emplace(p);
    }

    // Finds files that still need work; false when the history refuses all work.
    rt::Task<bool> rescan() {
        struct Found {
            std::vector<fs::path> add;
            std::vector<fs::path> landed;  // in-flight entries the worker has finished
            std::optional<std::string> fatal;
        };
        auto found = co_await blocking([this, in_flight = in_flight_]() -> Found {
            auto candidates = source_.rescan(*ctx_.history, ctx_.root);
            if (!candidates) return Found{{}, {}, candidates.error().message};
            Found out{std::move(*candidates), {}, {}};
            for (const auto& [path, version] : in_flight) {
                auto r = ctx_.history->lookup(path);
                if (r && *r && (*r)->processed && (*r)->version.same_version(version))
                    out.landed.push_back(path);
            }
            return out;
        });
        if (found.fatal) {
            co_await ctx_.host.report_error(*found.fatal);
            co_return false;
        }
        for (const auto& p : found.landed) in_flight_.erase(p);
        for (const auto& p : found.add) pending_.try_emplace(p);
        co_return true;
    }

    // Runs the ready files; false when the stop flag won.
    rt::Task<bool> pending_pass() {
        if (pending_.empty()) co_return true;
        std::vector<fs::path> paths;
        for (const auto& [p, obs] : pending_) paths.push_back(p);
        auto stats = co_await blocking([paths] {
            std::vector<std::variant<FileStamp, StampError>> out;
            for (const auto& p : paths) out.push_back(platform::stamp_of(p));
            return out;
        });
        const auto now = Clock::now();
        std::vector<fs::path> ready;
        for (std::size_t i = 0; i < paths.size(); ++i) {
            auto& obs = pending_[paths[i]];
            if (auto* err = std::get_if<StampError>(&stats[i])) {
                if (*err == StampError::Missing) {
                    ctx_.host.note_picture({paths[i], std::nullopt, PictureStep::Gone});
                    pending_.erase(paths[i]);
                }
                continue;
            }
            const FileStamp& st = std::get<FileStamp>(stats[i]);
            if (!obs.seen || !(*obs.seen == st)) {
                obs.seen = st;
                obs.changed = now;
                obs.waiting_bytes = 0;  // a new version makes a job of its own size
            }
            if (now >= obs.next_try && source_.ready(st, now - *obs.changed)) ready.push_back(paths[i]);
        }
        for (const auto& p : ready) {
            auto outcome = co_await (ctx_.control->wait_stopped() || guarded_process(p));
            if (outcome.index() == 0) co_return false;
            const FileResult& result = std::get<1>(outcome);
            if (!result)
                pending_.erase(p);
            else if (result->kind == Failure::Kind::Repeats)
                co_await note_repeating_failure(p, *result);
            else
                co_await note_failure(p, *result);
        }
        co_return true;
    }

    // One file's failure is that file's: whatever it throws becomes its failure,
    // so the task goes on with the others.
    rt::Task<FileResult> guarded_process(fs::path path) {
        try {
            co_return co_await process(std::move(path));
        } catch (const std::exception& e) {
            co_return Failure(e.what());
        }
    }

    rt::Task<void> note_failure(const fs::path& path, const Failure& failure) {
        auto& obs = pending_[path];
        const auto now = Clock::now();
        obs.changed = now;  // a hot folder file waits to settle again
        if (failure.kind == Failure::Kind::QueueFull) {
            ctx_.host.note_picture({path, std::nullopt, PictureStep::Arrived});
            // Said once while the station is away, not once per file and tick.
            if (!queue_full_said_) log::get(source_.log_target())->warn("{}", failure.reason);
            queue_full_said_ = true;
            co_return;
        }
        ++obs.failures;
        const auto pause = std::min<Clock::duration>(
            ctx_.pacing.tick * (1LL << std::min(obs.failures - 1, 16)), kLongestRetryPause);
        obs.next_try = now + pause;
        log::get(source_.log_target())->warn(kWaitingForFile, log_safe(path_to_text(path)), failure.reason);
        const bool explained =
            failure.kind == Failure::Kind::NoPreview || failure.kind == Failure::Kind::BadName;
        if (explained && !obs.warned) {
            obs.warned = true;
            if (failure.kind == Failure::Kind::BadName)
                ctx_.host.note_picture({path, std::nullopt, PictureStep::NotSent});
            // The names as a log line shows them: a control character in one
            // is written out, not acted on.
            const std::string filename =
                path.has_filename() ? log_safe(path_to_text(path.filename())) : std::string();
            co_await ctx_.host.add_forward_log(ForwardLogEntry{0,
                                                               filename,
                                                               log_safe(destination_name(path)),
                                                               0,
                                                               ForwardLogStatus::Warning,
                                                               failure.kind == Failure::Kind::BadName
                                                                   ? std::string(kControlCharacterName)
                                                                   : fmt::format(kNoPreview, failure.reason),
                                                               {}});
        }
    }

    // Shown once, as an error, and done with until the file changes.
    rt::Task<void> note_repeating_failure(const fs::path& path, const Failure& failure) {
        pending_.erase(path);
        failed_.remember(path, failure.version);
        ctx_.host.note_picture({path, failure.version, PictureStep::NotSent});
        log::get(source_.log_target())->warn(kNotRetried, log_safe(path_to_text(path)), failure.reason);
        const std::string filename =
            path.has_filename() ? log_safe(path_to_text(path.filename())) : std::string();
        co_await ctx_.host.add_forward_log(ForwardLogEntry{0,
                                                           filename,
                                                           log_safe(destination_name(path)),
                                                           0,
                                                           ForwardLogStatus::Error,
                                                           fmt::format(kPreviewFailed, failure.reason),
                                                           {}});
    }

    rt::Task<FileResult> process(fs::path path) {
        if (is_movie_file(path)) co_return co_await process_movie(path);
        auto& history = *ctx_.history;
        // Retried ever more slowly while it keeps its name; renamed, it is a new file.
        if (has_control_character(native_utf8(path.filename())))
            co_return Failure(kControlCharacterName, Failure::Kind::BadName);
        // No free place in the queue while forwarding is on: wait.
        if (!ctx_.queue->has_room(pending_[path].waiting_bytes) && co_await ctx_.host.forward_enabled())
            co_return Failure(kQueueFullWaiting, Failure::Kind::QueueFull);

        // The version, and of the content what the preview needs, read once. A
        // file too large to hold still has its version, its history and its
        // receive entry; it is not forwarded.
        std::string ext = ascii_lower(native_utf8(path.extension()));
        if (!ext.empty()) ext.erase(0, 1);
        auto snap = co_await history.snapshot(path, content_to_keep(ext));
        bool too_large = false;
        if (!snap && snap.error().message == fmt::format(kSnapshotTooLarge, path_to_text(path))) {
            too_large = true;
            auto version = co_await history.version_of(path);
            if (!version) co_return version.error().message;
            snap = FileSnapshot{*version, {}};
        }
        if (!snap) co_return snap.error().message;
        const FileVersion v = snap->version;

        // What the history says of it.
        auto record = co_await blocking([&] { return history.lookup(path); });
        if (!record) co_return record.error().message;
        const auto& r = *record;
        // Nothing to do after all: it counts as no picture of its own.
        const auto skipped = [&] { ctx_.host.note_picture({path, std::nullopt, PictureStep::Skipped}); };
        if (source_.confirmed_by_upload() && (!r || !r->ftp_confirmed || !r->version.same_version(v))) {
            skipped();
            co_return kDone;
        }
        if (r && r->processed && r->version.same_version(v)) {
            auto confirmed =
                co_await blocking([&] { return history.confirm(path, v, source_.confirmed_by_upload()); });
            if (!confirmed) co_return confirmed.error().message;
            in_flight_.erase(path);
            skipped();
            co_return kDone;
        }
        if (auto it = in_flight_.find(path); it != in_flight_.end() && it->second.same_version(v)) {
            skipped();
            co_return kDone;
        }
        if (failed_.holds(path, v)) {
            skipped();
            co_return kDone;
        }
        auto confirmed =
            co_await blocking([&] { return history.confirm(path, v, source_.confirmed_by_upload()); });
        if (!confirmed) co_return confirmed.error().message;

        // The receive-log entry, once per version: marked before announced.
        if (!path.has_filename()) co_return std::string(kNoFileName);
        const std::string filename = path_to_text(path.filename());
        const ThumbnailRef thumbnail = thumbnail_for(path, v);
        // Made once the picture is on its way, so it costs the road nothing;
        // whatever happens to it changes nothing else.
        auto show_thumbnail = [&]() -> rt::Task<void> {
            if (too_large) co_return;
            co_await make_thumbnail(
                thumbnail, std::span<const std::uint8_t>(snap->bytes.data(), snap->bytes.size()), ext);
        };
        if (!confirmed->receive_logged) {
            auto marked =
                co_await blocking([&] { return history.mark_receive_logged(path, v.size, v.hash); });
            if (!marked) co_return marked.error().message;
            co_await ctx_.host.add_receive_log(filename, v.size, thumbnail);
        }
        ctx_.host.note_picture({path, v, PictureStep::Received});

        // Forwarding off: done with it.
        auto mark_processed = [&]() -> rt::Task<FileResult> {
            auto marked = co_await blocking([&] { return history.mark_processed(path, v.size, v.hash); });
            if (!marked) co_return marked.error().message;
            co_await show_thumbnail();
            co_return kDone;
        };
        if (!co_await ctx_.host.forward_enabled()) {
            ctx_.host.note_picture({path, v, PictureStep::NotSent});
            co_return co_await mark_processed();
        }

        if (too_large) {
            co_await ctx_.host.add_forward_log(ForwardLogEntry{
                0,
                filename,
                destination_name(path),
                v.size,
                ForwardLogStatus::Warning,
                fmt::format(kPictureTooLarge, v.size / 1'000'000, kSnapshotMostHeld / 1'000'000),
                {},
                thumbnail});
            ctx_.host.note_picture({path, v, PictureStep::NotSent});
            co_return co_await mark_processed();
        }

        // The preview, on the blocking pool.
        Result<jpeg_extractor::PreviewJpeg> preview = fail("no preview");
        try {
            preview = co_await blocking([&] {
                return jpeg_extractor::extract_for_forwarding(
                    std::span<const std::uint8_t>(snap->bytes.data(), snap->bytes.size()), ext);
            });
        } catch (const std::exception& e) {
            co_return Failure(e.what(), Failure::Kind::NoPreview);
        }
        if (!preview) co_return repeating(preview.error().message, v);
        const std::string dest = destination_name(path);

        // Too small to be worth showing: a warning, and no forward.
        if (preview->width < kMinPreviewSide || preview->height < kMinPreviewSide) {
            co_await ctx_.host.add_forward_log(
                ForwardLogEntry{0,
                                filename,
                                dest,
                                preview->data.empty() ? v.size : preview->data.size(),
                                ForwardLogStatus::Warning,
                                fmt::format(kPreviewTooSmall, preview->width, preview->height),
                                {},
                                thumbnail});
            ctx_.host.note_picture({path, v, PictureStep::NotSent});
            co_return co_await mark_processed();
        }

        // Offered to the forward queue without waiting. An upload forwarded as
        // it is goes as its file, read when it is sent.
        std::shared_ptr<const std::vector<std::uint8_t>> made;
        if (!preview->data.empty())
            made = std::make_shared<const std::vector<std::uint8_t>>(std::move(preview->data));
        ForwardJob job{filename, dest, path, std::move(made), v, thumbnail};
        if (!ctx_.queue->has_room(job.held_bytes())) {
            pending_[path].waiting_bytes = job.held_bytes();
            co_return Failure(kQueueFullWaiting, Failure::Kind::QueueFull);
        }
        if (auto offered = ctx_.queue->offer(std::move(job)); !offered)
            co_return fmt::format(kQueueRefused, offered.error().message);
        pending_[path].waiting_bytes = 0;
        in_flight_[path] = v;
        queue_full_said_ = false;
        ctx_.host.note_picture({path, v, PictureStep::Queued});
        co_await show_thumbnail();
        co_return kDone;
    }

    // A movie: its entry once per version, then done; never forwarded. Only
    // its version is read, a chunk at a time: a movie is never held whole.
    rt::Task<FileResult> process_movie(const fs::path& path) {
        auto& history = *ctx_.history;
        if (!path.has_filename()) co_return std::string(kNoFileName);
        auto v = co_await history.version_of(path);
        if (!v) co_return v.error().message;
        auto record = co_await blocking([&] { return history.lookup(path); });
        if (!record) co_return record.error().message;
        const auto& r = *record;
        if (source_.confirmed_by_upload() && (!r || !r->ftp_confirmed || !r->version.same_version(*v)))
            co_return kDone;
        if (r && r->processed && r->version.same_version(*v)) co_return kDone;
        auto confirmed =
            co_await blocking([&] { return history.confirm(path, *v, source_.confirmed_by_upload()); });
        if (!confirmed) co_return confirmed.error().message;
        if (!confirmed->receive_logged) {
            auto marked =
                co_await blocking([&] { return history.mark_receive_logged(path, v->size, v->hash); });
            if (!marked) co_return marked.error().message;
            co_await ctx_.host.add_unforwarded_receive_log(path_to_text(path.filename()), v->size,
                                                           kMovieNotForwarded);
        }
        ctx_.host.note_picture({path, *v, PictureStep::NotSent});
        auto marked = co_await blocking([&] { return history.mark_processed(path, v->size, v->hash); });
        if (!marked) co_return marked.error().message;
        co_return kDone;
    }

    // The content was read whole: the same bytes give the same failure.
    static Failure repeating(std::string reason, const FileVersion& v) {
        Failure failure(std::move(reason), Failure::Kind::Repeats);
        failure.version = v;
        return failure;
    }

    ThumbnailRef thumbnail_for(const fs::path& path, const FileVersion& v) {
        auto& obs = pending_[path];
        if (!obs.thumbnail || !obs.thumbnail_of.same_version(v)) {
            obs.thumbnail = ctx_.host.new_thumbnail(path);
            obs.thumbnail_of = v;
        }
        return obs.thumbnail;
    }

    // On the blocking pool; a picture that gives none keeps its placeholder.
    rt::Task<void> make_thumbnail(const ThumbnailRef& thumbnail, std::span<const std::uint8_t> bytes,
                                  const std::string& ext) {
        if (!thumbnail || thumbnail->ready()) co_return;
        Result<jpeg_extractor::PreviewJpeg> made = fail("no thumbnail");
        try {
            made = co_await blocking([&] { return jpeg_extractor::make_thumbnail(bytes, ext); });
        } catch (const std::exception& e) {
            made = fail(e.what());
        }
        if (!made) {
            log::get(source_.log_target())
                ->info("no thumbnail for {}: {}", log_safe(path_to_text(thumbnail->picture().filename())),
                       made.error().message);
            co_return;
        }
        thumbnail->set(std::move(made->data));
        co_await ctx_.host.thumbnail_made(thumbnail);
    }

    Processing ctx_;
    PictureSource& source_;
    std::vector<fs::path> arrived_;
    std::map<fs::path, Observation> pending_;
    bool queue_full_said_ = false;
    std::map<fs::path, FileVersion> in_flight_;
    RepeatingFailures failed_;
};

}  // namespace

rt::Task<void> run_processing(Processing task) {
    Processor processor(std::move(task));
    co_await processor.run();
}

}  // namespace norvelle
