#pragma once
// Text helpers shared by the modules: UTF-8 checks, paths as text, local time.
#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

namespace norvelle {

bool is_valid_utf8(std::string_view s);
// Without the white space around it.
std::string trim_blanks(std::string_view s);
// Invalid sequences become U+FFFD, the replacement character.
std::string to_valid_utf8(std::string_view s);
// A path as UTF-8 text, lossy where the bytes are not valid UTF-8.
std::string path_to_text(const std::filesystem::path& p);

// RFC 3339 local date and time with the local offset and as many fraction
// digits as the value needs: none, 3, 6 or 9 ("2026-12-14T14:05:09.120+09:00").
std::string rfc3339_local(std::chrono::system_clock::time_point t);
inline std::string rfc3339_local_now() { return rfc3339_local(std::chrono::system_clock::now()); }

}  // namespace norvelle
