#include "app/cameras.hpp"

#include <algorithm>

#include "ftpd/events.hpp"
#include "ftpd/ftp_path.hpp"
#include "ftpd/limits.hpp"
#include "platform/local_time.hpp"

namespace norvelle {

using ftpd::SessionEventKind;

CameraList::Entry* CameraList::find(std::uint64_t session) {
    for (auto& e : entries_)
        if (e.session == session && !e.checked) return &e;
    return nullptr;
}

void CameraList::drop_old_checks() {
    std::size_t checks = 0;
    for (auto it = entries_.rbegin(); it != entries_.rend();) {
        if (it->checked && ++checks > kCheckedCamerasKept) {
            it = std::make_reverse_iterator(entries_.erase(std::next(it).base()));
        } else {
            ++it;
        }
    }
}

bool CameraList::apply(const ftpd::SessionEvent& event, Clock::time_point now, std::string stamp) {
    switch (event.kind) {
        case SessionEventKind::LoggedIn: {
            // The address is back: its old check no longer says anything.
            std::erase_if(entries_, [&](const Entry& e) { return e.checked && e.address == event.address; });
            std::size_t live = 0;
            for (const auto& e : entries_) live += !e.checked;
            if (live >= limit_) return false;
            Entry entry;
            entry.session = event.session;
            entry.address = event.address;
            entry.since = std::move(stamp);
            // Before the checks, which come last.
            auto at =
                std::find_if(entries_.begin(), entries_.end(), [](const Entry& e) { return e.checked; });
            entries_.insert(at, std::move(entry));
            return true;
        }
        case SessionEventKind::UploadStarted: {
            Entry* e = find(event.session);
            if (!e) return false;
            e->uploaded = true;
            e->filename = std::string(ftpd::ftp_basename(event.path));
            e->bytes = 0;
            e->size = event.size;
            e->rate = 0;
            e->sampled_at = now;
            return true;
        }
        case SessionEventKind::UploadProgress: {
            Entry* e = find(event.session);
            if (!e || !e->filename) return false;
            const double seconds = std::chrono::duration<double>(now - e->sampled_at).count();
            if (seconds > 0 && event.bytes >= e->bytes) {
                const double rate = static_cast<double>(event.bytes - e->bytes) / seconds;
                e->rate = e->rate == 0 ? rate : (e->rate + rate) / 2;
            }
            e->bytes = event.bytes;
            e->sampled_at = now;
            return true;
        }
        case SessionEventKind::UploadEnded: {
            Entry* e = find(event.session);
            if (!e) return false;
            e->filename.reset();
            e->bytes = 0;
            e->size.reset();
            e->rate = 0;
            return true;
        }
        case SessionEventKind::Closed: {
            auto it = std::find_if(entries_.begin(), entries_.end(),
                                   [&](const Entry& e) { return e.session == event.session && !e.checked; });
            if (it == entries_.end()) return false;
            Entry entry = std::move(*it);
            entries_.erase(it);
            if (!entry.uploaded) {
                entry.checked = true;
                entry.filename.reset();
                entries_.push_back(std::move(entry));
                drop_old_checks();
            }
            return true;
        }
    }
    return false;
}

Json CameraList::to_json() const {
    Json cameras = Json::array();
    for (const auto& e : entries_) {
        Json c = Json::object();
        c["address"] = e.address;
        c["since"] = e.since;
        c["state"] = e.checked ? "checked" : e.filename ? "uploading" : "idle";
        if (e.filename) {
            c["filename"] = *e.filename;
            c["bytes"] = e.bytes;
            c["size"] = e.size ? Json(*e.size) : Json(nullptr);
            c["rate"] = static_cast<std::uint64_t>(e.rate);
        }
        cameras.push_back(std::move(c));
    }
    return Json{{"cameras", std::move(cameras)}};
}

CameraWatch::CameraWatch(rt::Executor executor, Host& host, std::size_t limit)
    : host_(host), list_(limit), timer_(std::move(executor)) {}

void CameraWatch::on_event(const ftpd::SessionEvent& event) {
    std::lock_guard lock(mutex_);
    if (list_.apply(event, CameraList::Clock::now(), platform::rfc3339_local_now())) changed();
}

// The first change arms the timer; those until it fires ride along.
void CameraWatch::changed() {
    if (pending_) return;
    pending_ = true;
    timer_.expires_after(kCamerasEventInterval);
    timer_.async_wait([weak = weak_from_this()](boost::system::error_code ec) {
        auto self = weak.lock();
        if (ec || !self) return;
        Json payload;
        {
            std::lock_guard lock(self->mutex_);
            self->pending_ = false;
            payload = self->list_.to_json();
        }
        self->host_.emit("cameras-changed", payload);
    });
}

Json CameraWatch::snapshot() {
    std::lock_guard lock(mutex_);
    return list_.to_json();
}

void CameraWatch::clear() {
    std::lock_guard lock(mutex_);
    list_.clear();
    changed();
}

rt::Task<std::shared_ptr<CameraWatch>> camera_watch(Core& core) {
    auto& st = core.state();
    auto guard = co_await st.lock.lock();
    if (!st.cameras)
        st.cameras = std::make_shared<CameraWatch>(core.runtime().executor(), core.host(),
                                                   ftpd::limits::kDefaultMaxConnections);
    co_return st.cameras;
}

}  // namespace norvelle
