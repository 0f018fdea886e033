#include "platform/local_time.hpp"

#include <ctime>

#include "base/text.hpp"

namespace norvelle::platform {

std::chrono::seconds utc_offset_at(std::chrono::system_clock::time_point t) {
    const std::time_t secs = std::chrono::system_clock::to_time_t(t);
    std::tm local{};
#ifdef _WIN32
    ::localtime_s(&local, &secs);
#else
    ::localtime_r(&secs, &local);
#endif
    // The local fields read as UTC are ahead of t by exactly the offset.
    return std::chrono::seconds(seconds_from_calendar(local) - static_cast<std::int64_t>(secs));
}

std::string rfc3339_local(std::chrono::system_clock::time_point t) {
    return rfc3339(t, utc_offset_at(t));
}

}  // namespace norvelle::platform
