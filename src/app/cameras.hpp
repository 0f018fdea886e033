#pragma once
// The cameras connected to the FTP service now, as the page shows them: who,
// since when, and what each is doing (idle, or uploading a file at some rate).
// The engine tells of every login, upload and close; the page hears of the
// list at most a few times a second, however busy the cameras are.
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "app/core.hpp"
#include "runtime/asio.hpp"

namespace norvelle {

namespace ftpd {
struct SessionEvent;
}

// The page hears of the list at most once in this time.
inline constexpr std::chrono::milliseconds kCamerasEventInterval{300};
// Connections that logged in and left without an upload (a camera's own
// connection test) stay listed as such, the newest of each address, at most this many.
inline constexpr std::size_t kCheckedCamerasKept = 8;

// The list itself, fed the engine's events in their order. Bounded: at most
// `limit` connections (the engine's connection limit) plus the kept checks.
class CameraList {
  public:
    using Clock = std::chrono::steady_clock;
    explicit CameraList(std::size_t limit) : limit_(limit) {}

    // False when the event changes nothing the page shows.
    bool apply(const ftpd::SessionEvent& event, Clock::time_point now, std::string stamp);
    // {"cameras": [...]}, the oldest connection first, then the checks.
    Json to_json() const;
    void clear() { entries_.clear(); }

  private:
    struct Entry {
        std::uint64_t session = 0;
        std::string address;
        std::string since;                    // RFC 3339 local time of the login
        bool checked = false;                 // closed without an upload
        bool uploaded = false;                // an upload started on this connection
        std::optional<std::string> filename;  // the upload under way
        std::uint64_t bytes = 0;
        std::optional<std::uint64_t> size;
        double rate = 0;  // bytes per second, smoothed over the samples
        Clock::time_point sampled_at;
    };
    Entry* find(std::uint64_t session);
    void drop_old_checks();

    std::size_t limit_;
    std::deque<Entry> entries_;
};

// The list behind a lock, and the coalesced "cameras-changed" event.
class CameraWatch : public std::enable_shared_from_this<CameraWatch> {
  public:
    CameraWatch(rt::Executor executor, Host& host, std::size_t limit);
    // From any thread; never blocks for long.
    void on_event(const ftpd::SessionEvent& event);
    Json snapshot();
    // A new run of the service starts with nobody connected.
    void clear();

  private:
    void changed();  // under mutex_

    Host& host_;
    std::mutex mutex_;
    CameraList list_;
    bool pending_ = false;  // an event to the page is due
    rt::asio::steady_timer timer_;
};

// The core's one watch, made at the first asking; the service feeds it, the
// command reads it.
rt::Task<std::shared_ptr<CameraWatch>> camera_watch(Core& core);

}  // namespace norvelle
