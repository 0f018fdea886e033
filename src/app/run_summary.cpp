/*
 * Counts each picture of a run once, however many steps are noted for it, and passes changed
 * counts on at a limited pace. A note enters through the feed, moves the picture between stages
 * under the summary's mutex, and arms a timer when the summary reports a change; the timer then
 * emits the counts as they stand. Between calls, received equals sent + not_sent + waiting +
 * failing, and waiting + failing equals the pictures still held in the map. Any new step has to
 * keep both sums.
 */
#include "app/run_summary.hpp"

#include <algorithm>

#include "app/core.hpp"

namespace norvelle {

std::string_view to_text(ForwardingState state) {
    switch (state) {
        case ForwardingState::AllSent:
            return "all_sent";
        case ForwardingState::Waiting:
            return "waiting";
        case ForwardingState::Failing:
            return "failing";
        case ForwardingState::Off:
            break;
    }
    return "off";
}

ForwardingState RunCounts::state() const {
    // Order decides here: with 3 waiting and 1 failing the state is Failing. A run that has
    // counted nothing yet is AllSent.
    if (!forward_enabled) return ForwardingState::Off;
    if (failing > 0) return ForwardingState::Failing;
    if (waiting > 0) return ForwardingState::Waiting;
    return ForwardingState::AllSent;
}

Json to_json(const RunCounts& c) {
    Json out = Json::object();
    out["run"] = c.run;
    out["received"] = c.received;
    out["sent"] = c.sent;
    out["waiting"] = c.waiting;
    out["not_sent"] = c.not_sent;
    out["failing"] = c.failing;
    out["forward_enabled"] = c.forward_enabled;
    out["state"] = std::string(to_text(c.state()));
    out["reason"] = c.reason;
    return out;
}

namespace {

// Two pictures without a version match each other, but one without never matches one that has it.
bool same(const std::optional<FileVersion>& a, const std::optional<FileVersion>& b) {
    if (!a || !b) return !a && !b;
    return a->same_version(*b);
}

}  // namespace

// Takes no lock, so the caller must hold mutex_. After Arrived and then Received with version A,
// the arrival takes on A and received stays 1. The returned reference lasts only until the list
// next grows or shrinks.
RunSummary::Picture& RunSummary::find_or_add(Pictures& pictures, const std::optional<FileVersion>& version) {
    auto it = std::find_if(pictures.begin(), pictures.end(),
                           [&](const Picture& p) { return same(p.version, version); });
    if (it != pictures.end()) return *it;
    if (version) {
        // A picture seen before it was read is this version.
        it = std::find_if(pictures.begin(), pictures.end(), [](const Picture& p) { return !p.version; });
        if (it != pictures.end()) {
            it->version = version;
            return *it;
        }
    }
    ++counts_.received;
    ++counts_.waiting;
    pictures.push_back(Picture{version, Stage::Read});
    return pictures.back();
}

// Drops a finished picture; the caller adds to sent or not_sent, or takes back received. Erasing
// the last picture also erases the map entry, so neither iterator nor the list may be used
// afterwards.
void RunSummary::settle(std::map<std::filesystem::path, Pictures>::iterator it, Pictures::iterator picture) {
    if (picture->stage == Stage::Failing)
        --counts_.failing;
    else
        --counts_.waiting;
    it->second.erase(picture);
    if (it->second.empty()) on_the_way_.erase(it);
    if (counts_.failing == 0) counts_.reason.clear();
}

bool RunSummary::note(const PictureNote& note) {
    std::lock_guard lock(mutex_);
    const RunCounts before = counts_;
    auto it = on_the_way_.try_emplace(note.path).first;
    Pictures& pictures = it->second;
    const auto of_version = [&](const Picture& p) { return same(p.version, note.version); };
    switch (note.step) {
        case PictureStep::Arrived:
            // Counted once, whatever version it turns out to be.
            if (pictures.empty()) find_or_add(pictures, std::nullopt);
            break;
        case PictureStep::Skipped: {
            // Only an arrival not read yet was counted for it.
            auto seen =
                std::find_if(pictures.begin(), pictures.end(), [](const Picture& p) { return !p.version; });
            if (seen != pictures.end()) {
                --counts_.received;
                settle(it, seen);
                return true;
            }
            break;
        }
        case PictureStep::Gone: {
            // What was read counts as not sent; an arrival never read as nothing.
            for (auto p = pictures.begin(); p != pictures.end();) {
                // Queued and failing pictures stay, to be settled by their own later step. Erasing
                // here directly, not through settle, keeps the list alive for the rest of the
                // loop.
                if (p->stage != Stage::Read) {
                    ++p;
                    continue;
                }
                if (p->version)
                    ++counts_.not_sent;
                else
                    --counts_.received;
                --counts_.waiting;
                p = pictures.erase(p);
            }
            break;
        }
        case PictureStep::Received: {
            // A version read again before it went on is replaced by the newer
            // one: the older will never go on.
            auto unsent = std::find_if(pictures.begin(), pictures.end(),
                                       [](const Picture& p) { return p.version && p.stage == Stage::Read; });
            // With A read but not queued, B takes its place and received stays 1. With A already
            // queued, B is added as a second picture and received becomes 2.
            if (note.version && unsent != pictures.end() &&
                std::none_of(pictures.begin(), pictures.end(), of_version))
                unsent->version = note.version;
            else
                find_or_add(pictures, note.version);
            break;
        }
        case PictureStep::Queued: {
            Picture& p = find_or_add(pictures, note.version);
            // A failing picture that is queued again stays failing until it is sent or given up,
            // so the counts don't flicker between attempts.
            if (p.stage == Stage::Read) p.stage = Stage::Queued;
            break;
        }
        case PictureStep::Failed: {
            Picture& p = find_or_add(pictures, note.version);
            if (p.stage != Stage::Failing) {
                p.stage = Stage::Failing;
                --counts_.waiting;
                ++counts_.failing;
            }
            counts_.reason = note.reason;
            // Every failed attempt is news, even with the same reason: the
            // page's "retry now" waits for its outcome.
            return true;
        }
        case PictureStep::Sent:
        case PictureStep::NotSent: {
            // A picture not seen before is first counted as received and waiting, so its Sent ends
            // as received 1, sent 1, waiting 0.
            find_or_add(pictures, note.version);
            ++(note.step == PictureStep::Sent ? counts_.sent : counts_.not_sent);
            settle(it, std::find_if(pictures.begin(), pictures.end(), of_version));
            return true;
        }
    }
    // try_emplace made an entry even for a step that counted nothing; without this, such paths
    // would pile up.
    if (pictures.empty()) on_the_way_.erase(it);
    // sent and not_sent need no comparison: where they grow, the step has already returned true or
    // waiting has dropped too.
    return before.received != counts_.received || before.waiting != counts_.waiting ||
           before.failing != counts_.failing || before.reason != counts_.reason;
}

void RunSummary::start_run() {
    std::lock_guard lock(mutex_);
    const bool enabled = counts_.forward_enabled;
    // Sets only the run number; the other counts and the reason fall back to their defaults, hence
    // the saved forwarding flag.
    counts_ = RunCounts{counts_.run + 1};
    counts_.forward_enabled = enabled;
    on_the_way_.clear();
}

bool RunSummary::set_forward_enabled(bool enabled) {
    std::lock_guard lock(mutex_);
    const bool changed = counts_.forward_enabled != enabled;
    counts_.forward_enabled = enabled;
    return changed;
}

RunCounts RunSummary::counts() const {
    std::lock_guard lock(mutex_);
    return counts_;
}

std::size_t RunSummary::in_flight() const {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    for (const auto& [path, pictures] : on_the_way_) n += pictures.size();
    return n;
}

void RunSummaryFeed::note(const PictureNote& note) {
    if (summary_.note(note)) changed();
}

void RunSummaryFeed::start_run() {
    summary_.start_run();
    changed();
}

void RunSummaryFeed::set_forward_enabled(bool enabled) {
    if (summary_.set_forward_enabled(enabled)) changed();
}

// With a pause of 250 ms, changes at 0, 100 and 240 ms give one event at about 250 ms.
void RunSummaryFeed::changed() {
    {
        std::lock_guard lock(mutex_);
        if (due_) return;
        due_ = true;
    }
    auto timer = std::make_shared<rt::asio::steady_timer>(executor_, pause_);
    // The handler holds the timer, keeping it alive until it fires, but the feed only weakly, so a
    // pending event doesn't prolong its life. This needs a feed owned by a shared_ptr; otherwise
    // the lock yields nothing and no event goes out.
    timer->async_wait([weak = weak_from_this(), timer](const boost::system::error_code&) {
        auto self = weak.lock();
        if (!self) return;
        {
            std::lock_guard lock(self->mutex_);
            self->due_ = false;
        }
        // Read after the flag is down: a change from now on sends another.
        self->host_.emit(kRunSummaryEvent, to_json(self->summary_.counts()));
    });
}

}  // namespace norvelle
