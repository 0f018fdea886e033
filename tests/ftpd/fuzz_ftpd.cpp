// libFuzzer target for what the engine takes from the network before any
// storage sees it: command lines, PORT/EPRT arguments, FTP path resolution,
// and the resolution of a path below the root directory (both resolvers),
// whose result must always lie inside the root.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/text.hpp"
#include "ftpd/command_line.hpp"
#include "ftpd/confined_dir.hpp"
#include "ftpd/ftp_path.hpp"
#include "ftpd/host_port.hpp"

namespace {

// Runs one of four checks per input: the first byte modulo 4 picks the parser or resolver, and the
// bytes after it are the text it gets. The initializer runs once before the inputs, builds a
// directory tree full of links and stores its path and descriptor in two globals, which the
// path-opening case reads. A property that does not hold ends in a trap, which the fuzzer reports
// as a crash. Rejected input is a normal outcome, so properties are tested on accepted results
// only.
std::string g_root;
int g_root_fd = -1;

// Traps instead of using assert, so the checks stay active in builds that define NDEBUG.
void check(bool ok) {
    if (!ok) __builtin_trap();
}

// A canonical FTP path: "/" or "/a/b" with no empty, "." or ".." component.
bool canonical(std::string_view p) {
    if (p == "/") return true;
    if (p.empty() || p.front() != '/' || p.back() == '/') return false;
    // Walks from slash to slash. For "/a//b" the first part is "a" (i=1, j=2); then i=3 finds a
    // slash at 3, the part is empty and the path is rejected.
    std::size_t i = 1;
    while (i <= p.size()) {
        std::size_t j = p.find('/', i);
        if (j == std::string_view::npos) j = p.size();
        auto part = p.substr(i, j - i);
        if (part.empty() || part == "." || part == "..") return false;
        i = j + 1;
    }
    return true;
}

// Takes over the descriptor and closes it. A negative one means the resolver refused the path,
// which is a valid outcome.
void check_inside(int fd) {
    if (fd < 0) return;
    char link[64];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    char target[4096];
    // readlink adds no terminator, so the view below takes its length from n.
    const ssize_t n = ::readlink(link, target, sizeof target - 1);
    ::close(fd);
    check(n > 0);
    const std::string_view t(target, static_cast<std::size_t>(n));
    // The slash test matters: with a root of "/tmp/x/root", the sibling "/tmp/x/rootless" shares
    // the prefix but lies outside.
    check(t == g_root ||
          (t.size() > g_root.size() && t.substr(0, g_root.size()) == g_root && t[g_root.size()] == '/'));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    namespace fs = std::filesystem;
    char tmpl[] = "/tmp/ftpd-fuzz-XXXXXX";
    const fs::path base = ::mkdtemp(tmpl);
    const fs::path root = base / "root";
    fs::create_directories(root / "a" / "b");
    fs::create_directories(base / "outside" / "x");
    std::FILE* f = std::fopen((root / "a" / "file").c_str(), "w");
    std::fclose(f);
    // Three links lead out of the root (absolute, relative and to "/"). The last two stay within
    // it: "inner" goes down to a/b, and "a/up" climbs only as far as the root itself.
    fs::create_directory_symlink(base / "outside", root / "out");
    fs::create_directory_symlink("../outside", root / "rel");
    fs::create_directory_symlink("/", root / "slash");
    fs::create_directory_symlink("a/b", root / "inner");
    fs::create_directory_symlink("..", root / "a" / "up");
    // The kernel reports link-free paths under /proc/self/fd, so the root must be in the same form
    // for the prefix comparison to hold.
    g_root = fs::canonical(root).string();
    g_root_fd = ::open(g_root.c_str(), O_PATH | O_DIRECTORY);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::string_view all(reinterpret_cast<const char*>(data) + 1, size - 1);
    switch (data[0] % 4) {
        case 0: {
            auto line = norvelle::ftpd::parse_command_line(all);
            if (line) {
                check(!line->verb.empty() && line->verb.size() <= 8);
                for (char c : line->verb) check(c >= 'A' && c <= 'Z');
                check(line->arg.find('\0') == std::string::npos);
            }
            (void)norvelle::is_valid_utf8(all);
            break;
        }
        case 1: {
            (void)norvelle::ftpd::parse_port_argument(all);
            auto e = norvelle::ftpd::parse_eprt_argument(all);
            if (e) check(e->family == 4 || e->family == 6);
            break;
        }
        case 2: {
            const auto split = all.find('\n');
            // Without a newline the whole text is the argument and the working directory is "/";
            // "/a\nb" gives directory "/a" and argument "b".
            const std::string_view cwd = split == std::string_view::npos ? "/" : all.substr(0, split);
            const std::string_view arg = split == std::string_view::npos ? all : all.substr(split + 1);
            auto p = norvelle::ftpd::resolve_ftp_path(cwd, arg);
            if (p) check(canonical(*p));
            break;
        }
        case 3: {
            if (all.find('\0') != std::string_view::npos || all.size() > 512) break;
            check_inside(norvelle::ftpd::open_beneath(g_root_fd, all, O_PATH, 0));
            check_inside(norvelle::ftpd::open_beneath_walk(g_root_fd, all, O_PATH, 0));
            break;
        }
    }
    return 0;
}
