#pragma once
// The computer's local time: the one place that asks the system for the time zone.
#include <chrono>
#include <string>

namespace norvelle::platform {

// The offset of local time from UTC at t, daylight saving included.
std::chrono::seconds utc_offset_at(std::chrono::system_clock::time_point t);

// RFC 3339 local date and time with the local offset ("2026-12-14T14:05:09.120+09:00").
std::string rfc3339_local(std::chrono::system_clock::time_point t);
inline std::string rfc3339_local_now() {
    return rfc3339_local(std::chrono::system_clock::now());
}

}  // namespace norvelle::platform
