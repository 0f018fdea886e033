/*
 * Finds the current user's folders from environment variables, with the password database as the
 * fallback for home and user-dirs.dirs as the source for Pictures. The three public lookups share
 * home_path; pictures_folder reaches it through config_home and again when $HOME is expanded.
 * Pictures and home are returned only when the directory exists, while the data folder is returned
 * unchecked, so a caller may have to create it.
 */
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <system_error>

#include "platform/known_folders.hpp"

namespace norvelle::platform {
namespace fs = std::filesystem;
namespace {

bool is_dir(const fs::path& p) {
    std::error_code ec;
    // The error_code overload turns a failed lookup, such as a denied parent folder, into false
    // instead of an exception.
    return !p.empty() && fs::is_directory(p, ec);
}

std::optional<fs::path> home_path() {
    if (const char* home = std::getenv("HOME"); home && *home) return fs::path(home);
    if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir && *pw->pw_dir) return fs::path(pw->pw_dir);
    return std::nullopt;
}

fs::path config_home() {
    if (const char* c = std::getenv("XDG_CONFIG_HOME"); c && *c) return c;
    auto home = home_path();
    return home ? *home / ".config" : fs::path();
}

// Reads XDG_PICTURES_DIR from user-dirs.dirs: a shell-style line
// XDG_PICTURES_DIR="$HOME/Pictures", where only $HOME is expanded.
std::optional<fs::path> user_dirs_pictures() {
    const fs::path file = config_home() / "user-dirs.dirs";
    std::ifstream in(file);
    std::string line;
    constexpr std::string_view key = "XDG_PICTURES_DIR=";
    while (std::getline(in, line)) {
        if (line.rfind(key, 0) != 0) continue;
        std::string value = line.substr(key.size());
        // A lone quote is both front and back, so the length test keeps size() - 2 from wrapping
        // around.
        if (value.size() < 2 || value.front() != '"' || value.back() != '"') return std::nullopt;
        value = value.substr(1, value.size() - 2);
        if (value.rfind("$HOME", 0) == 0) {
            auto home = home_path();
            if (!home) return std::nullopt;
            // Index 6 drops the slash too: "$HOME/Pictures" leaves "Pictures". With "/Pictures"
            // the path operator would see an absolute right side and discard the home folder.
            return *home / value.substr(value.size() > 5 && value[5] == '/' ? 6 : 5);
        }
        if (!value.empty() && value.front() == '/') return fs::path(value);
        return std::nullopt;
    }
    return std::nullopt;
}

}  // namespace

std::optional<fs::path> pictures_folder() {
    auto p = user_dirs_pictures();
    if (p && is_dir(*p)) return p;
    return std::nullopt;
}

std::optional<fs::path> home_folder() {
    auto home = home_path();
    if (home && is_dir(*home)) return home;
    return std::nullopt;
}

Result<fs::path> user_data_folder() {
    if (const char* d = std::getenv("XDG_DATA_HOME"); d && *d && d[0] == '/') return fs::path(d);
    auto home = home_path();
    if (!home) return fail("no home folder for the application data");
    return *home / ".local" / "share";
}

}  // namespace norvelle::platform
