#pragma once
// The counts of the current run, per picture (its file and version), not per
// log entry: received, sent, waiting to be sent, not sent, and failing (its
// last attempt failed, it is being retried), with the forwarding state they
// add up to. Memory stays bounded: five numbers and the pictures still on
// their way, each dropped once it is sent or known never to be.
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "forwarding/picture_note.hpp"
#include "runtime/asio.hpp"

namespace norvelle {

class Host;

enum class ForwardingState { AllSent, Waiting, Failing, Off };
std::string_view to_text(ForwardingState state);  // "all_sent", "waiting", "failing", "off"

struct RunCounts {
    std::uint64_t run = 0;  // which run since the program started; 0 before the first
    std::uint64_t received = 0;
    std::uint64_t sent = 0;
    std::uint64_t waiting = 0;
    std::uint64_t not_sent = 0;
    std::uint64_t failing = 0;
    bool forward_enabled = false;
    // Why the newest failed attempt failed, while a picture is failing.
    std::string reason;

    // Failing while any picture fails, unless forwarding is off; off while it is.
    ForwardingState state() const;
};

// The page's view: {"run", "received", "sent", "waiting", "not_sent",
// "failing", "forward_enabled", "state", "reason"}.
nlohmann::ordered_json to_json(const RunCounts& counts);

// Thread-safe.
class RunSummary {
  public:
    // Counts the step; true when a count or the reason changed, or an attempt failed.
    bool note(const PictureNote& note);
    // A new run: every count back to zero.
    void start_run();
    // False while the user has forwarding off; counted pictures are unchanged.
    bool set_forward_enabled(bool enabled);
    RunCounts counts() const;
    // The pictures still on their way (what the memory holds).
    std::size_t in_flight() const;

  private:
    // Read: received, not yet handed to the forward queue (Arrived too);
    // Queued: handed over; Failing: its last attempt failed.
    enum class Stage { Read, Queued, Failing };
    struct Picture {
        std::optional<FileVersion> version;
        Stage stage = Stage::Read;
    };
    using Pictures = std::vector<Picture>;

    // The picture of this version, else the one not read yet, else a new one
    // (counted as received).
    Picture& find_or_add(Pictures& pictures, const std::optional<FileVersion>& version);
    void settle(std::map<std::filesystem::path, Pictures>::iterator it, Pictures::iterator picture);

    mutable std::mutex mutex_;
    RunCounts counts_;
    std::map<std::filesystem::path, Pictures> on_the_way_;
};

// The counts as the page hears of them: "run-summary-changed" with the
// counts, at most once per pause however fast pictures arrive, and always
// with the counts as they stand when it is sent.
inline constexpr std::chrono::milliseconds kRunSummaryPause{250};
inline constexpr const char* kRunSummaryEvent = "run-summary-changed";

class RunSummaryFeed : public std::enable_shared_from_this<RunSummaryFeed> {
  public:
    RunSummaryFeed(rt::Executor executor, Host& host, std::chrono::milliseconds pause = kRunSummaryPause)
        : executor_(std::move(executor)), host_(host), pause_(pause) {}

    RunSummary& summary() { return summary_; }
    // Counts the step and, when something changed, sends the event soon.
    void note(const PictureNote& note);
    void start_run();
    void set_forward_enabled(bool enabled);
    // Sends the event after the pause unless one is already due.
    void changed();

  private:
    rt::Executor executor_;
    Host& host_;
    const std::chrono::milliseconds pause_;
    RunSummary summary_;
    std::mutex mutex_;
    bool due_ = false;
};

}  // namespace norvelle
