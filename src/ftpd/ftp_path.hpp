#pragma once
// The client's view of the file tree: absolute paths below "/", the storage root.
// A path is resolved against the connection's current directory into a
// canonical absolute form ("/" or "/a/b", no "." or ".." or empty components);
// ".." at the top stays at the top, as in any root directory, so a resolved
// path can never name anything above the root. The storage still confines
// every access to its root on its own.
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace norvelle::ftpd {

// Fails when the result would be longer than limits::kPath.
Result<std::string> resolve_ftp_path(std::string_view cwd, std::string_view arg);

// "/a/b/c" -> "c"; "/" -> "".
std::string_view ftp_basename(std::string_view path);

}  // namespace norvelle::ftpd
