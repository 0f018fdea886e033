#pragma once
// A file's path with its names spelled as the file system stores them. Where
// names are matched without regard to letter case (Windows), a client may name
// one file "IMG_0001.JPG" or "img_0001.jpg", or by its short 8.3 alias; keys
// built from this spelling give one file one key. Where names are matched
// exactly (Linux), the path is its own spelling.
#include <filesystem>

namespace norvelle::platform {

// The names below root are looked up one by one; root itself and whatever
// does not exist (any more) are kept as given. Touches the disk on Windows:
// call it on the blocking pool.
#ifdef _WIN32
std::filesystem::path stored_path(const std::filesystem::path& root, const std::filesystem::path& path);
#else
inline std::filesystem::path stored_path(const std::filesystem::path&, const std::filesystem::path& path) {
    return path;
}
#endif

}  // namespace norvelle::platform
