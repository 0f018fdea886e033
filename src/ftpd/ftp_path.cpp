/*
 * Resolves a client's path argument by pushing its components, after those of the current
 * directory where the argument is relative, onto one stack and joining what remains with slashes.
 * For cwd "/a/b" and argument "../c", the stack goes a, b, then a, then a, c, giving "/a/c".
 */
#include "ftpd/ftp_path.hpp"

#include <vector>

#include "ftpd/limits.hpp"

namespace norvelle::ftpd {

namespace {
void walk(std::string_view path, std::vector<std::string_view>& parts) {
    std::size_t i = 0;
    // With a trailing slash i equals the size here; the last part is then empty and dropped.
    while (i <= path.size()) {
        std::size_t j = path.find('/', i);
        if (j == std::string_view::npos) j = path.size();
        std::string_view part = path.substr(i, j - i);
        if (part == "..") {
            if (!parts.empty()) parts.pop_back();
        } else if (!part.empty() && part != ".") {
            parts.push_back(part);
        }
        i = j + 1;
    }
}
}  // namespace

Result<std::string> resolve_ftp_path(std::string_view cwd, std::string_view arg) {
    if (cwd.size() > limits::kPath || arg.size() > limits::kPath) return fail("path too long");
    std::vector<std::string_view> parts;
    if (arg.empty() || arg.front() != '/') walk(cwd, parts);
    walk(arg, parts);
    std::string out;
    for (auto p : parts) {
        out.push_back('/');
        out.append(p);
    }
    if (out.empty()) out = "/";
    if (out.size() > limits::kPath) return fail("path too long");
    return out;
}

std::string_view ftp_basename(std::string_view path) {
    const auto slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace norvelle::ftpd
