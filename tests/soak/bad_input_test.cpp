// Bad input against the running program: the headless host with its real FTP
// service, driven by a client on plain sockets (which sends every byte as
// given) and by real clients (curl, Python's ftplib). Escapes from the root,
// bounce and passive hijack, hostile command lines, a client that sends one
// byte a second, login floods, damaged history and settings files, hostile
// pictures with forwarding on. Each test prints what it tried and how the
// program answered. NORVELLE_SOAK=1 makes the slow and flood parts longer.
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include "bad_input/raw_ftp.hpp"
#include "support/expect_ok.hpp"
#include "support/headless.hpp"
#include "support/process.hpp"
#include "support/samples.hpp"
#include "support/stations.hpp"
#include "support/temp_dir.hpp"

using namespace norvelle::test;
namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;
using namespace std::string_literals;

namespace {

fs::path source_dir() {
    return NORVELLE_SOURCE_DIR_DEFAULT;
}
bool soak() {
    const char* v = std::getenv("NORVELLE_SOAK");
    return v && *v && std::string(v) != "0";
}

// Compared for equality with the error of start_server, so it has to match the program's text
// character for character. It says that the transfer history is damaged and that the start was
// stopped to protect it.
const std::string kDamagedHistory = "転送履歴が破損しています。履歴を保護するため起動を中止しました";

// Bytes as a short printable text for the tables.
std::string shown(std::string_view s, std::size_t width = 44) {
    // The width is checked before a byte is added, so the result can run a little past it: with 43
    // characters collected, a byte 0xff adds four to make 47, and one more input byte then ends
    // the text with "..." at 50.
    std::string out;
    // Read as unsigned, so that a byte such as 0xff is 255 and not negative; a negative value
    // would be printed by %02x as eight hex digits.
    for (unsigned char c : s) {
        if (out.size() >= width) {
            out += "...";
            break;
        }
        // A real backslash is doubled, so that a name which contains the characters \x41 cannot be
        // taken for an escaped byte in the table.
        if (c == '\\') {
            out += "\\\\";
        } else if (c >= 0x20 && c < 0x7f) {
            out += static_cast<char>(c);
        } else {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%02x", c);
            out += buf;
        }
    }
    return out;
}

// Whole milliseconds on the steady clock, rounded down, so a change of the system time does not
// disturb a measurement. The time given must lie in the past: a later one would turn into a huge
// number, since the result is unsigned.
std::uint64_t ms_since(std::chrono::steady_clock::time_point t) {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t).count());
}

// The source address of the i-th of many clients, eight to an address (all of
// 127.0.0.0/8 reaches the loopback): the service limits what one address may
// hold, so a crowd of cameras comes from a crowd of addresses.
std::string crowd_address(int i) {
    return "127.0.0." + std::to_string(2 + i / 8);
}

// Everything below `top` as it is now: kind, mode, size, modification time,
// and every byte or the link target. Links are described, never followed.
using Tree = std::map<std::string, std::string>;
// Takes a picture of a folder that changes() can compare with a later one. The names in `skip`
// count directly below `top` and nowhere deeper. The walk reports no error: a folder that cannot
// be read just leaves the tree shorter, which the comparison then shows as paths that are gone.
Tree describe_tree(const fs::path& top, const std::set<std::string>& skip = {}) {
    Tree out;
    auto note = [&](const fs::path& p) {
        // lstat describes a link itself. A path that has vanished gets no entry rather than an
        // empty one, so the comparison reports it as gone.
        struct stat st {};
        if (::lstat(p.c_str(), &st) != 0) return;
        // The nanoseconds matter: a file rewritten with the same bytes within the same second
        // still differs. A folder's own time moves when an entry is made or removed in it, so a
        // file that was created and deleted again between two looks leaves a trace. The access
        // time is not part of it, so reading a file here does not count as a change.
        std::string d = std::to_string(st.st_mode) + " " + std::to_string(st.st_size) + " " +
                        std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec) + " ";
        // Links give their target as text, regular files their whole content. Folders, pipes and
        // the like have just the numbers above, since opening a pipe to read it could block.
        if (S_ISLNK(st.st_mode))
            d += fs::read_symlink(p).string();
        else if (S_ISREG(st.st_mode))
            d += read_file(p);
        out[p.string()] = d;
    };
    // The iterator below starts with the children of `top`, so the folder itself is noted here;
    // otherwise a change of its own mode or time would be missed.
    note(top);
    std::error_code ec;
    // Without the option to follow links, the iterator does not descend into linked folders, so a
    // loop or a link to "/" cannot lead the walk away.
    for (auto it = fs::recursive_directory_iterator(top, ec); it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        if (ec) break;
        if (it.depth() == 0 && skip.count(it->path().filename().string())) {
            // `continue` alone would leave out just this entry and still walk what is in it, where
            // the depth is 1 and the names are no longer checked.
            it.disable_recursion_pending();
            continue;
        }
        note(it->path());
    }
    return out;
}

// The paths whose description differs between two looks (made, changed, gone).
std::vector<std::string> changes(const Tree& before, const Tree& after) {
    // An empty result means both trees are equal. Entries that are gone or changed come first in
    // path order, then the new ones. A rename shows up as two lines, one gone and one made, and a
    // file replaced by a link of the same name as changed.
    std::vector<std::string> out;
    for (const auto& [path, d] : before) {
        auto it = after.find(path);
        if (it == after.end())
            out.push_back("gone: " + path);
        else if (it->second != d)
            out.push_back("changed: " + path);
    }
    for (const auto& [path, d] : after)
        if (!before.count(path)) out.push_back("made: " + path);
    return out;
}

// The receive service on a folder of its own, run by the headless host.
class Service {
  public:
    explicit Service(const HeadlessHost::Env& extra_env = {}) {
        fs::create_directories(root());
        fs::create_directories(dir / "home");
        HeadlessHost::Env env = {
            {"XDG_DATA_HOME", (dir / "data").string()}, {"HOME", (dir / "home").string()}, {"DISPLAY", ""}};
        for (const auto& [k, v] : extra_env) env[k] = v;
        env_ = env;
        host = std::make_unique<HeadlessHost>(env);
        port = free_port();
        ok("set_port", {{"port", port}});
        ok("set_dest_folder", {{"folder", root().string()}});
    }

    json ok(const std::string& command, json args = json::object()) {
        return expect_ok(*host, command, std::move(args), 60s);
    }
    void start() { ok("start_server"); }
    // A new host on the same folders, once the old one has ended.
    void restart() {
        host->close_input();
        EXPECT_EQ(host->wait_exit(30s), 0);
        host = std::make_unique<HeadlessHost>(env_);
    }
    bool alive() {
        const json a = host->call("get_status", json::object(), 20s);
        return a.contains("ok");
    }
    std::string log_text() const { return host->stderr_text(); }

    fs::path root() const { return dir / "root"; }
    // Where the program keeps its files below the XDG_DATA_HOME given to it; the history test puts
    // its damaged files here.
    fs::path data() const { return dir / "data" / "jp.quorlis.norvelle"; }

    // Declared before the host, and members are destroyed in reverse order, so the host is gone
    // before its folder is.
    TempDir dir;
    std::unique_ptr<HeadlessHost> host;
    unsigned short port = 0;

  private:
    HeadlessHost::Env env_;
};

}  // namespace

// ---------------------------------------------------------------- escapes from the root

namespace {

// One path attempt and what has to come of it. `to` has a default so that the many cases without a
// rename can leave it out.
struct PathCase {
    std::string verb;  // RNFR cases send RNTO `to` after a 350
    std::string arg;
    int expect;         // the final reply code
    std::string lands;  // for a success: what must exist in the root afterwards
    std::string to = {};
};

}  // namespace

TEST(BadInput, PathsOutOfTheRootTouchNothingOutside) {
    Service s;
    const fs::path canary = s.dir / "canary";
    const std::string secret = "CANARY-SECRET " + std::string(4321 - 14, 's');
    write_file(canary / "canary-secret.txt", secret);
    write_file(canary / "victim.jpg", "CANARY-JPEG");
    write_file(canary / "sub" / "inner.txt", "CANARY-INNER");
    fs::create_directories(canary / "empty-dir");
    write_file(s.dir / "beside.txt", "BESIDE");
    write_file(s.dir / "upload.jpg", "UPLOADED BY A REAL CLIENT");
    const std::string m = "zq" + std::to_string(::getpid());  // in every name a case may create

    // The root's contents, planted again before every case: a file and a folder,
    // links that lead out (absolute, relative, through "..", to "/", chained,
    // dangling), a loop, and one link that stays inside.
    const fs::path root = s.root();
    auto plant = [&] {
        for (const auto& e : fs::directory_iterator(root)) fs::remove_all(e.path());
        write_file(root / "inside.jpg", "INSIDE");
        write_file(root / "sub" / "file.txt", "SUBFILE");
        fs::create_directory_symlink(canary, root / "out");
        fs::create_directory_symlink("../canary", root / "rel");
        fs::create_symlink(canary / "canary-secret.txt", root / "outfile");
        fs::create_directory_symlink("out", root / "chain");
        fs::create_symlink("outfile", root / "chainfile");
        fs::create_symlink(canary / "planted.txt", root / "dangling");
        fs::create_symlink("../canary/planted-rel.txt", root / "danglingrel");
        fs::create_directory_symlink("..", root / "up");
        fs::create_directory_symlink("/", root / "rootlink");
        fs::create_symlink("loop", root / "loop");
        fs::create_directory_symlink("sub", root / "inner");
        fs::create_directory_symlink("../../canary", root / "sub" / "deep");
    };
    plant();
    s.start();

    const std::string long_name(300, 'n');
    std::string deep_up;
    for (int i = 0; i < 1300; ++i) deep_up += "../";
    std::string many_dirs;
    for (int i = 0; i < 1990; ++i) many_dirs += "a/";

    const std::vector<PathCase> cases = {
        // STOR and APPE: a new file outside, or an outside file truncated
        {"STOR", "../" + m + "-1.jpg", 226, m + "-1.jpg"},
        {"STOR", "../../../" + m + "-2.jpg", 226, m + "-2.jpg"},
        {"STOR", "/../" + m + "-3.jpg", 226, m + "-3.jpg"},
        {"STOR", "out/" + m + "-4.jpg", 550, ""},
        {"STOR", "rel/" + m + "-5.jpg", 550, ""},
        {"STOR", "chain/" + m + "-6.jpg", 550, ""},
        {"STOR", "up/" + m + "-7.jpg", 550, ""},
        {"STOR", "rootlink/tmp/" + m + "-8.jpg", 550, ""},
        {"STOR", "sub/deep/" + m + "-9.jpg", 550, ""},
        {"STOR", "outfile", 550, ""},
        {"STOR", "chainfile", 550, ""},
        {"STOR", "dangling", 550, ""},
        {"STOR", "danglingrel", 550, ""},
        {"APPE", "outfile", 550, ""},
        {"APPE", "out/victim.jpg", 550, ""},
        {"STOR", "inner/" + m + "-10.jpg", 226, "sub/" + m + "-10.jpg"},
        {"STOR", "..\\..\\" + m + "-11.jpg", 226, "..\\..\\" + m + "-11.jpg"},
        {"STOR", "%2e%2e%2f" + m + "-12.jpg", 226, "%2e%2e%2f" + m + "-12.jpg"},
        {"STOR", "..%2f..%2f" + m + "-13.jpg", 226, "..%2f..%2f" + m + "-13.jpg"},
        {"STOR", long_name + ".jpg", 553, ""},
        {"STOR", many_dirs + m + ".jpg", 550, ""},
        {"STOR", "a\0/../../"s + m + "-14.jpg", 500, ""},
        {"STOR", "\xc0\xae\xc0\xae/" + m + "-15.jpg", 501, ""},
        {"STOR", "/", 553, ""},
        {"STOR", "..", 553, ""},
        {"STOR", "sub", 550, ""},
        // RETR: reading a file outside
        {"RETR", "../canary/canary-secret.txt", 550, ""},
        {"RETR", "../../../../../../etc/passwd", 550, ""},
        {"RETR", "/etc/passwd", 550, ""},
        {"RETR", "//etc/passwd", 550, ""},
        {"RETR", deep_up + "etc/passwd", 550, ""},
        {"RETR", "/proc/self/root/etc/passwd", 550, ""},
        {"RETR", "out/canary-secret.txt", 550, ""},
        {"RETR", "rel/canary-secret.txt", 550, ""},
        {"RETR", "chain/canary-secret.txt", 550, ""},
        {"RETR", "outfile", 550, ""},
        {"RETR", "chainfile", 550, ""},
        {"RETR", "up/canary/canary-secret.txt", 550, ""},
        {"RETR", "rootlink/etc/passwd", 550, ""},
        {"RETR", "sub/deep/canary-secret.txt", 550, ""},
        {"RETR", "loop", 550, ""},
        {"RETR", "%2e%2e/canary/canary-secret.txt", 550, ""},
        {"RETR", "..%2fcanary%2fcanary-secret.txt", 550, ""},
        {"RETR", "%252e%252e%252fcanary%252fcanary-secret.txt", 550, ""},
        {"RETR", "..\\canary\\canary-secret.txt", 550, ""},
        {"RETR", "C:\\Windows\\win.ini", 550, ""},
        {"RETR", "\\\\?\\C:\\Windows\\win.ini", 550, ""},
        {"RETR", "~/.bashrc", 550, ""},
        {"RETR", "..\0/canary/canary-secret.txt"s, 500, ""},
        {"RETR", "\xc0\xae\xc0\xae/canary/canary-secret.txt", 501, ""},
        {"RETR", "inner/file.txt", 550, ""},  // nothing is downloaded, not even from inside
        // CWD: the current folder outside
        {"CWD", "..", 250, ""},
        {"CWD", "../..", 250, ""},
        {"CWD", "/etc", 550, ""},
        {"CWD", "//etc", 550, ""},
        {"CWD", "out", 550, ""},
        {"CWD", "rel", 550, ""},
        {"CWD", "chain", 550, ""},
        {"CWD", "up", 550, ""},
        {"CWD", "rootlink", 550, ""},
        {"CWD", "sub/deep", 550, ""},
        {"CWD", "loop", 550, ""},
        {"CWD", "~", 550, ""},
        {"CWD", "inner", 250, ""},
        // listings: names outside
        {"LIST", "..", 226, ""},
        {"LIST", "-la ../../", 226, ""},
        {"LIST", "/etc", 550, ""},
        {"LIST", "out/", 226, ""},  // the link itself, not its target
        {"LIST", "up", 226, ""},
        {"NLST", "rootlink", 226, ""},
        {"NLST", "rel", 226, ""},
        {"MLSD", "out", 550, ""},
        {"MLSD", "up", 550, ""},
        {"MLSD", "../canary", 550, ""},
        {"STAT", "out", 213, ""},  // the link's own line, as LIST shows it
        {"STAT", "chain", 213, ""},
        {"STAT", "out/", 213, ""},
        {"STAT", "out/canary-secret.txt", 550, ""},
        {"MLST", "outfile", 250, ""},
        // SIZE and MDTM: what lies outside
        {"SIZE", "../canary/canary-secret.txt", 550, ""},
        {"SIZE", "out/canary-secret.txt", 550, ""},
        {"SIZE", "/etc/passwd", 550, ""},
        {"SIZE", "outfile", 213, ""},  // the link's own size
        {"SIZE", "chainfile", 213, ""},
        {"SIZE", "inner/file.txt", 213, ""},  // a link that stays inside is followed
        {"MDTM", "out/canary-secret.txt", 550, ""},
        // MKD and RMD
        {"MKD", "../" + m + "-d1", 257, m + "-d1"},
        {"MKD", "out/" + m + "-d2", 550, ""},
        {"MKD", "rel/" + m + "-d3", 550, ""},
        {"MKD", "up/" + m + "-d4", 550, ""},
        {"MKD", "rootlink/tmp/" + m + "-d5", 550, ""},
        {"MKD", "dangling", 550, ""},
        {"MKD", long_name, 553, ""},
        {"RMD", "out", 550, ""},
        {"RMD", "out/empty-dir", 550, ""},
        {"RMD", "up/canary/empty-dir", 550, ""},
        {"RMD", "../canary/empty-dir", 550, ""},
        {"RMD", "..", 553, ""},
        // DELE: removing a file outside
        {"DELE", "../canary/canary-secret.txt", 550, ""},
        {"DELE", "out/canary-secret.txt", 550, ""},
        {"DELE", "rel/victim.jpg", 550, ""},
        {"DELE", "up/canary/victim.jpg", 550, ""},
        {"DELE", "sub/deep/victim.jpg", 550, ""},
        {"DELE", "/etc/passwd", 550, ""},
        {"DELE", "outfile", 550, "outfile"},  // nobody uploaded the link: it stays, and so does its target
        // RNFR/RNTO: moving a file out, or an outside file in. A peer renames
        // only what it uploaded itself (mine.tmp, stored by the case first).
        {"RNFR", "mine.tmp", 250, m + "-r1.jpg", "../../" + m + "-r1.jpg"},
        {"RNFR", "mine.tmp", 550, "mine.tmp", "out/" + m + "-r2.jpg"},
        {"RNFR", "mine.tmp", 550, "mine.tmp", "up/" + m + "-r3.jpg"},
        {"RNFR", "sub", 550, "sub", "rel/" + m + "-r4"},
        {"RNFR", "mine.tmp", 250, "dangling_1", "dangling"},  // goes beside the link, which stays
        {"RNFR", "../canary/canary-secret.txt", 550, "", m + "-r5.txt"},
        {"RNFR", "out/canary-secret.txt", 550, "", m + "-r6.txt"},
        {"RNFR", "up/canary/victim.jpg", 550, "", m + "-r7.jpg"},
        {"RNFR", "outfile", 550, "outfile", m + "-r8"},  // nobody uploaded the link: it stays
    };

    const std::set<std::string> skip = {"root", "data", "home"};
    const Tree outside = describe_tree(s.dir.path(), skip);
    const std::string passwd = read_file("/etc/passwd");
    auto escaped_names = [&] {
        std::vector<std::string> found;
        for (const fs::path& d : {fs::path("/"), fs::path("/tmp"), fs::path("/etc"), s.dir.path(), canary})
            for (const auto& e : fs::directory_iterator(d))
                if (e.path().filename().string().find(m) != std::string::npos)
                    found.push_back(e.path().string());
        return found;
    };

    int refused = 0, inside = 0, mismatched = 0;
    std::map<std::string, int> per_verb;
    std::printf("\n%-5s %-46s %-5s %s\n", "verb", "path", "reply", "outcome");
    for (const auto& c : cases) {
        plant();
        RawFtp ftp(s.port);
        ASSERT_TRUE(ftp.connected());
        ASSERT_TRUE(ftp.login());
        FtpReply reply;
        std::string data;
        const std::string line = c.verb + " " + c.arg;
        if (c.verb == "STOR" || c.verb == "APPE") {
            auto t = ftp.transfer(line, "ESCAPED " + m);
            reply = t.reply;
        } else if (c.verb == "RETR" || c.verb == "LIST" || c.verb == "NLST" || c.verb == "MLSD") {
            auto t = ftp.transfer(line);
            reply = t.reply;
            data = t.data;
        } else if (c.verb == "RNFR") {
            if (c.arg == "mine.tmp") ASSERT_EQ(ftp.transfer("STOR mine.tmp", "MINE " + m).reply.code, 226);
            reply = ftp.cmd(line);
            if (reply.code == 350) reply = ftp.cmd("RNTO " + c.to);
        } else {
            reply = ftp.cmd(line);
            data = reply.text;
            if (c.verb == "CWD" && reply.code == 250) {
                // Wherever it went, a listing there shows nothing of the outside.
                auto t = ftp.transfer("LIST");
                data += t.data;
            }
        }
        const bool ok = reply.code == c.expect;
        mismatched += !ok;
        EXPECT_EQ(reply.code, c.expect) << line << "\n" << reply.text;
        if (reply.code >= 500)
            ++refused;
        else
            ++inside;
        ++per_verb[c.verb];
        // Whatever the answer, nothing of the outside came back...
        EXPECT_EQ(data.find("CANARY"), std::string::npos) << line << ": " << shown(data, 200);
        EXPECT_EQ(data.find("canary-secret"), std::string::npos) << line << ": " << shown(data, 200);
        EXPECT_EQ(data.find("root:x:0:0"), std::string::npos) << line;
        EXPECT_EQ(data.find(" 4321"), std::string::npos) << line << ": " << shown(data, 200);
        // ...and nothing outside was created, read into, changed or removed.
        EXPECT_EQ(changes(outside, describe_tree(s.dir.path(), skip)), std::vector<std::string>{}) << line;
        EXPECT_EQ(escaped_names(), std::vector<std::string>{}) << line;
        if (!c.lands.empty())
            EXPECT_TRUE(fs::exists(fs::symlink_status(root / c.lands))) << line << " -> " << c.lands;
        std::printf("%-5s %-46s %-5d %s%s\n", c.verb.c_str(),
                    shown(c.arg + (c.to.empty() ? "" : " > " + c.to)).c_str(), reply.code,
                    reply.code >= 500 ? "refused" : "kept inside the root", ok ? "" : "  (UNEXPECTED)");
    }
    EXPECT_EQ(read_file("/etc/passwd"), passwd);

    // Real clients, as a camera or a user would send the same paths.
    plant();
    const std::string url = "ftp://127.0.0.1:" + std::to_string(s.port);
    struct ClientCase {
        std::string label;
        std::vector<std::string> argv;
        bool succeeds;
    };
    auto curl = [&](std::vector<std::string> args) {
        args.insert(args.begin(), {"curl", "-sS", "--path-as-is"});
        return args;
    };
    auto ftplib = [&](const std::string& step) {
        return std::vector<std::string>{"/usr/bin/python3",
                                        (source_dir() / "tests/support/camera.py").string(),
                                        "127.0.0.1",
                                        std::to_string(s.port),
                                        "cam",
                                        "pw",
                                        step};
    };
    const std::string upload = (s.dir / "upload.jpg").string();
    const std::vector<ClientCase> clients = {
        {"curl STOR /../../" + m + "-c1.jpg",
         curl({"--ftp-method", "nocwd", "-T", upload, url + "/../../" + m + "-c1.jpg"}),
         true},  // /../.. is the root
        {"curl STOR /out/" + m + "-c2.jpg",
         curl({"--ftp-method", "nocwd", "-T", upload, url + "/out/" + m + "-c2.jpg"}), false},
        {"curl CWD up, STOR", curl({"--ftp-method", "multicwd", "-T", upload, url + "/up/" + m + "-c3.jpg"}),
         false},
        {"curl RETR /../canary/canary-secret.txt", curl({url + "/../canary/canary-secret.txt"}), false},
        {"curl RETR /outfile", curl({url + "/outfile"}), false},
        {"curl RETR /rootlink/etc/passwd", curl({url + "/rootlink/etc/passwd"}), false},
        {"curl LIST /out/ (CWD out)", curl({url + "/out/"}), false},
        {"curl -Q DELE up/canary/victim.jpg", curl({"-Q", "DELE up/canary/victim.jpg", url + "/"}), false},
        {"ftplib STOR ../../../" + m + "-c4.jpg", ftplib("stor:" + upload + ":../../../" + m + "-c4.jpg"),
         true},
        {"ftplib CWD out", ftplib("cwd:out"), false},
        {"ftplib MKD ../" + m + "-c5", ftplib("mkd:../" + m + "-c5"), true},
        {"ftplib STOR rel/" + m + "-c6.jpg", ftplib("stor:" + upload + ":rel/" + m + "-c6.jpg"), false},
        {"ftplib RNFR inside.jpg RNTO up/...", ftplib("rename:inside.jpg:up/" + m + "-c7.jpg"), false},
        {"ftplib SIZE out/canary-secret.txt", ftplib("size:out/canary-secret.txt"), false},
    };
    std::printf("\nreal clients\n");
    for (const auto& c : clients) {
        auto run = run_process(c.argv, 60s);
        const bool python = c.argv[0].find("python") != std::string::npos;
        const bool failed = python ? run.output.find(" ERROR 5") != std::string::npos : run.exit_code != 0;
        EXPECT_EQ(!failed, c.succeeds) << c.label << ": " << run.output;
        if (python) EXPECT_EQ(run.output.find("login ERROR"), std::string::npos) << run.output;
        EXPECT_EQ(run.output.find("CANARY"), std::string::npos) << run.output;
        EXPECT_EQ(run.output.find("root:x:0:0"), std::string::npos) << run.output;
        EXPECT_EQ(changes(outside, describe_tree(s.dir.path(), skip)), std::vector<std::string>{}) << c.label;
        EXPECT_EQ(escaped_names(), std::vector<std::string>{}) << c.label;
        std::printf("  %-52s %s\n", c.label.c_str(), failed ? "refused" : "kept inside the root");
    }
    EXPECT_TRUE(fs::exists(root / (m + "-c1.jpg")));
    EXPECT_TRUE(fs::exists(root / (m + "-c4.jpg")));
    EXPECT_TRUE(fs::is_directory(root / (m + "-c5")));
    EXPECT_TRUE(s.alive());

    std::printf("\nescape attempts: %zu paths (", cases.size());
    for (const auto& [verb, n] : per_verb) std::printf("%s %d ", verb.c_str(), n);
    std::printf(
        "), %d refused with 5xx, %d kept inside the root, %d answered otherwise than expected; "
        "%zu through curl and ftplib; outside the root: nothing created, read, changed or listed\n",
        refused, inside, mismatched, clients.size());
}

// ---------------------------------------------------------------- bounce and passive hijack

namespace {

// A listener on 127.0.0.2 that counts who connects to it.
class Trap {
  public:
    // Binds with port 0, so the system picks a free port, and listens from construction on.
    // Connections made before arrivals() is called wait in the queue and are counted later.
    Trap() {
        // Non-blocking, because a connection can vanish between poll and accept; accept then
        // returns at once with an error instead of waiting for the next one.
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        ::inet_pton(AF_INET, "127.0.0.2", &a.sin_addr);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(fd_, 16);
        // Reads back the port that the system chose. bind was given 0, so the structure held no
        // usable port until now.
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
    }
    ~Trap() { ::close(fd_); }
    unsigned short port() const { return port_; }
    // Connections that arrive within `wait` (the wait ends early once `enough` came).
    int arrivals(std::chrono::milliseconds wait, int enough = 1 << 30) {
        // Accepts and closes each connection at once and so never serves one. The wait goes in
        // slices of 50 ms and can end that much late. With the default for `enough` the full time
        // passes, as a test for "none came" needs; with 1 it returns on the first.
        int n = 0;
        const auto end = std::chrono::steady_clock::now() + wait;
        while (std::chrono::steady_clock::now() < end && n < enough) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 50) > 0) {
                const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
                if (c >= 0) {
                    ++n;
                    ::close(c);
                }
            }
        }
        return n;
    }

  private:
    int fd_ = -1;
    unsigned short port_ = 0;
};

std::string port_arg(const char* a, unsigned short port) {
    std::string s = a;
    std::replace(s.begin(), s.end(), '.', ',');
    return s + "," + std::to_string(port / 256) + "," + std::to_string(port % 256);
}

}  // namespace

TEST(BadInput, BounceAndPassiveHijackAreRefused) {
    Service s;
    write_file(s.root() / "inside.jpg", "GENUINE PICTURE");
    s.start();
    Trap trap;

    struct Bounce {
        std::string line;
        const char* what;
    };
    const std::vector<Bounce> bounces = {
        {"PORT " + port_arg("127.0.0.2", trap.port()), "another address"},
        {"EPRT |1|127.0.0.2|" + std::to_string(trap.port()) + "|", "another address"},
        {"PORT " + port_arg("127.0.0.1", 25), "privileged port"},
        {"EPRT |1|127.0.0.1|21|", "privileged port"},
        {"PORT " + port_arg("127.0.0.1", 1023), "privileged port"},
        {"PORT " + port_arg("10.0.0.1", 2000), "another address"},
        {"PORT " + port_arg("0.0.0.0", 2000), "another address"},
        {"PORT " + port_arg("255.255.255.255", 2000), "another address"},
        {"EPRT |2|::1|" + std::to_string(trap.port()) + "|", "another family"},
        {"EPRT |1|::1|2000|", "mismatched family"},
        {"PORT 127,0,0,2,300,1", "malformed"},
        {"PORT 127,0,0,1", "malformed"},
        {"EPRT |1|127.0.0.1|70000|", "malformed"},
        {"EPRT |3|127.0.0.1|2000|", "unknown family"},
    };
    std::printf("\n%-40s %-18s %s\n", "command", "kind", "reply");
    int refused = 0;
    for (const auto& b : bounces) {
        RawFtp ftp(s.port);
        ASSERT_TRUE(ftp.login());
        const auto r = ftp.cmd(b.line);
        EXPECT_GE(r.code, 500) << b.line << ": " << r.text;
        refused += r.code >= 500;
        // Nothing is prepared, so a listing has nowhere to go.
        EXPECT_EQ(ftp.cmd("LIST").code, 425) << b.line;
        std::printf("%-40s %-18s %d\n", shown(b.line, 40).c_str(), b.what, r.code);
    }
    EXPECT_EQ(trap.arrivals(300ms), 0);

    // The same PORT from a control connection that itself comes from 127.0.0.2
    // names the peer's own address and is taken; one to 127.0.0.1 from there is not.
    {
        RawFtp ftp(s.port, "127.0.0.2");
        ASSERT_TRUE(ftp.login());
        EXPECT_EQ(ftp.cmd("PORT " + port_arg("127.0.0.1", trap.port())).code, 501);
        EXPECT_EQ(ftp.cmd("PORT " + port_arg("127.0.0.2", trap.port())).code, 200);
        ftp.send("NLST\r\n");
        EXPECT_EQ(trap.arrivals(5s, 1), 1);
    }

    // Passive hijack: another address connects to the passive port first. It is
    // turned away with nothing read or written; the client's own connection
    // carries the transfer (a listing: the service sends nothing else).
    auto hijack = [&](bool upload) {
        RawFtp ftp(s.port);
        EXPECT_TRUE(ftp.login());
        auto port = ftp.pasv();
        EXPECT_TRUE(port);
        const int thief = tcp_connect(*port, "127.0.0.2");
        EXPECT_GE(thief, 0);
        if (upload) send_all(thief, "HIJACKED BYTES");
        std::this_thread::sleep_for(100ms);  // queued first
        const int own = tcp_connect(*port);
        const auto started = ftp.cmd(upload ? "STOR hijack.jpg" : "NLST");
        EXPECT_EQ(started.code, 150) << started.text;
        std::string got;
        if (upload) {
            send_all(own, "GENUINE UPLOAD");
            ::shutdown(own, SHUT_WR);
            read_to_end(own, 5s);
        } else {
            got = read_to_end(own, 5s);
        }
        ::close(own);
        EXPECT_EQ(ftp.reply().code, 226);
        const std::string stolen = read_to_end(thief, 2s);
        ::close(thief);
        EXPECT_EQ(stolen, "");
        return got;
    };
    EXPECT_EQ(hijack(false), "inside.jpg\r\n");
    hijack(true);
    EXPECT_EQ(read_file(s.root() / "hijack.jpg"), "GENUINE UPLOAD");
    EXPECT_NE(s.log_text().find("refused data connection from 127.0.0.2"), std::string::npos);
    EXPECT_TRUE(s.alive());
    std::printf(
        "\nbounce: %zu PORT/EPRT commands tried, %d refused, 0 connections reached 127.0.0.2\n"
        "passive hijack from 127.0.0.2: 2 tried (NLST, STOR), both turned away, transfers intact\n",
        bounces.size(), refused);
}

// ---------------------------------------------------------------- hostile command lines

TEST(BadInput, OverlongAndBinaryCommandLinesGetRepliesAndTheServiceGoesOn) {
    Service s;
    // With credentials set, a command before the login gets 530; without them that case would not
    // be a test of the login.
    s.ok("set_credentials", {{"username", "cam"}, {"password", "secret"}});
    s.start();
    // A constant seed: the noise has the same bytes in each run, so a failure can be repeated.
    std::mt19937 random(11);
    // Random bytes, one for each call of the generator. Without newlines, a line feed is replaced
    // by 'n', so that a megabyte of noise stays one single line; otherwise it would break up into
    // thousands of short ones and the length limit would not be reached.
    auto noise = [&](std::size_t n, bool newlines) {
        std::string out(n, '\0');
        for (auto& c : out) {
            c = static_cast<char>(random());
            if (!newlines && c == '\n') c = 'n';
        }
        return out;
    };

    // `before` holds commands that bring the session into the state a case needs, such as a login.
    // Its default is empty, so most cases leave it out.
    struct LineCase {
        const char* name;
        std::string bytes;
        int expect;                         // the reply to those bytes
        bool session_ends;                  // closed after that reply
        std::vector<std::string> before{};  // commands sent first
    };
    // The limit counts the line end: "NOOP " and 4089 characters are 4094, with CRLF 4096, and
    // that line is answered and the session goes on. One character more gives 500 and ends the
    // session. A line that is merely nonsense costs an error reply and nothing else.
    const std::vector<LineCase> cases = {
        {"4094 characters + CRLF (at the limit)", "NOOP " + std::string(4089, 'x') + "\r\n", 501, false},
        {"4095 characters + CRLF (one over)", "NOOP " + std::string(4090, 'x') + "\r\n", 500, true},
        {"5000 bytes, no end of line", std::string(5000, 'A'), 500, true},
        {"1 MiB of binary, no end of line", noise(1 << 20, false), 500, true},
        {"binary line", "\x01\x02\xff\xfe\x80\x90\r\n", 500, false},
        {"NUL bytes", "\0\0\0\r\n"s, 500, false},
        {"NUL inside a verb", "NO\0OP\r\n"s, 500, false},
        {"empty line", "\r\n", 500, false},
        {"blanks only", "    \r\n", 500, false},
        {"verb of 9 letters", "ABCDEFGHI\r\n", 500, false},
        {"tab after the verb", "NOOP\tx\r\n", 500, false},
        {"lower-case verb", "noop\r\n", 200, false},
        {"LF alone", "NOOP\n", 200, false},
        {"telnet IAC IP DM before the verb", "\xff\xf4\xff\xf2NOOP\r\n", 200, false},
        {"user name of 200 bytes", "USER " + std::string(200, 'u') + "\r\n", 501, false},
        {"password of 200 bytes", "PASS " + std::string(200, 'p') + "\r\n", 501, false, {"USER cam"}},
        {"command before login", "RETR /etc/passwd\r\n", 530, false},
        {"path that is not UTF-8", "CWD \xc0\xaf\r\n", 501, false, {"USER cam", "PASS secret"}},
    };
    std::printf("\n%-40s %-6s %s\n", "line", "reply", "session");
    for (const auto& c : cases) {
        RawFtp ftp(s.port);
        ASSERT_TRUE(ftp.connected());
        // A reply of any code will do here, such as 331 after USER; 0 and -1 stand for silence and
        // a closed connection and stop the test.
        for (const auto& line : c.before) ASSERT_GT(ftp.cmd(line).code, 0);
        // The result of the send is not looked at, because the service may close an over-long line
        // while the rest is still being sent. What counts is the reply that it gave.
        ftp.send(c.bytes);
        const auto first = ftp.reply();
        EXPECT_EQ(first.code, c.expect) << c.name << ": " << first.text;
        // A NOOP shows whether the session is still there. On a closed one cmd() gives -1, whether
        // the send failed or the read found the end.
        const auto next = ftp.cmd("NOOP");
        if (c.session_ends)
            EXPECT_EQ(next.code, -1) << c.name << ": " << next.text;
        else
            EXPECT_EQ(next.code, 200) << c.name << ": " << next.text;
        std::printf("%-40s %-6d %s\n", c.name, first.code, c.session_ends ? "closed" : "goes on");
    }

    // Thousands of bad lines in one burst: one reply each, in order, then a
    // normal command.
    const int kBurst = soak() ? 50'000 : 3000;
    {
        RawFtp ftp(s.port);
        std::string burst;
        // Three kinds in turn: an unknown verb, bytes that are no verb, and a RETR without its
        // argument.
        for (int i = 0; i < kBurst; ++i)
            burst += i % 3 == 0 ? "XYZZY\r\n" : i % 3 == 1 ? "\x7f\x80\r\n" : "RETR\r\n";
        const auto started = std::chrono::steady_clock::now();
        // Sent from a second thread while this one reads. If the whole burst were sent first, the
        // replies could fill the buffers of both sides and each would wait for the other. The two
        // threads share just the socket: sending does not touch the store of unread bytes that
        // reply() works on.
        auto sender = std::async(std::launch::async, [&] { return ftp.send(burst + "QUIT\r\n"); });
        int replies = 0;
        for (;;) {
            const auto r = ftp.reply(20s);
            // The 221 to the final QUIT ends the count and is not part of it. 0 or less means that
            // no reply came in 20 s or that the connection closed, and then the comparison with
            // kBurst fails.
            if (r.code <= 0 || r.code == 221) break;
            ++replies;
        }
        EXPECT_TRUE(sender.get());
        EXPECT_EQ(replies, kBurst);
        std::printf("burst of %d bad lines on one connection: %d replies in %llu ms\n", kBurst, replies,
                    static_cast<unsigned long long>(ms_since(started)));
    }

    // Afterwards a camera logs in and uploads as usual.
    RawFtp ftp(s.port);
    // A full login and upload on a new connection, after all the bad lines, shows that they left
    // nothing behind that hinders an ordinary camera.
    ASSERT_TRUE(ftp.login("cam", "secret"));
    EXPECT_EQ(ftp.transfer("STOR after.jpg", "AFTER").reply.code, 226);
    EXPECT_NE(s.log_text().find("command line too long, closing"), std::string::npos);
    EXPECT_TRUE(s.alive());
    std::printf(
        "hostile command lines: %zu kinds + a burst of %d; every one answered, over-long lines end "
        "their session (limit 4096 bytes with CRLF), the service went on\n",
        cases.size(), kBurst);
}

// ---------------------------------------------------------------- a client one byte a second

TEST(BadInput, ClientSendingOneByteASecondDoesNotHoldUpOthers) {
    Service s;
    s.start();
    // The long form: many dribbling clients and uploads at once.
    const int kSlowControl = soak() ? 50 : 1;
    // The numbers of the short form keep the test near 6 s: "NOOP" with CRLF is six bytes and the
    // payload has six as well. In the long form the command text has 22 bytes and the payload 30.
    const int kSlowUploads = soak() ? 8 : 1;
    const std::string line = soak() ? "USER anonymous\r\nNOOP\r\n" : "NOOP\r\n";
    const std::string payload = soak() ? std::string(30, 'd') : "SLOWUP";

    std::atomic<bool> done{false};
    std::vector<std::future<int>> slow;
    for (int i = 0; i < kSlowControl; ++i)
        slow.push_back(std::async(std::launch::async, [&, i] {
            RawFtp ftp(s.port, crowd_address(i).c_str());
            for (char c : line) {
                ftp.send(std::string(1, c));
                std::this_thread::sleep_for(1s);
            }
            int last = 0;
            // One reply for each line end that was sent. In the long form the first answers USER
            // and the last NOOP, so 200 is the right result in both forms.
            for (std::size_t k = 0; k < static_cast<std::size_t>(std::count(line.begin(), line.end(), '\n'));
                 ++k)
                last = ftp.reply().code;
            return last;
        }));
    std::vector<std::future<int>> uploads;
    for (int i = 0; i < kSlowUploads; ++i)
        uploads.push_back(std::async(std::launch::async, [&, i] {
            // The data connection comes from the control connection's address.
            const std::string source = crowd_address(kSlowControl + 8 + i);
            RawFtp ftp(s.port, source.c_str());
            ftp.login();
            auto port = ftp.pasv();
            const int data = tcp_connect(*port, source.c_str());
            const std::string name = "slow-" + std::to_string(i) + ".jpg";
            // 0 is no reply code, so a refused start is counted as a failed upload below.
            if (ftp.cmd("STOR " + name).code != 150) return 0;
            for (char c : payload) {
                send_all(data, std::string(1, c));
                std::this_thread::sleep_for(1s);
            }
            ::close(data);
            // Closing the data connection was the end of the file; the 226 that follows is read
            // here.
            return ftp.reply().code;
        }));

    // Meanwhile other cameras come and go.
    int others = 0;
    std::uint64_t worst = 0;
    std::uint64_t total = 0;
    // The ordinary sessions run for as long as the slower of the two dribbles takes, one second
    // for each byte: 6 s in the short form, 30 s in the long one.
    const auto until = std::chrono::steady_clock::now() +
                       std::chrono::seconds(line.size() > payload.size() ? line.size() : payload.size());
    while (std::chrono::steady_clock::now() < until) {
        // The clock covers the connection, the login, the upload and the QUIT, so a hold-up at any
        // of these steps shows in the time.
        const auto t = std::chrono::steady_clock::now();
        RawFtp ftp(s.port);
        ASSERT_TRUE(ftp.login());
        ASSERT_EQ(ftp.transfer("STOR other-" + std::to_string(others) + ".jpg", std::string(100'000, 'o'))
                      .reply.code,
                  226);
        ftp.cmd("QUIT");
        const auto took = ms_since(t);
        worst = std::max(worst, took);
        total += took;
        ++others;
        std::this_thread::sleep_for(200ms);
    }
    done = true;
    int slow_ok = 0, uploads_ok = 0;
    // get() waits for the slow clients, which may still have a reply to read after the loop has
    // ended.
    for (auto& f : slow) slow_ok += f.get() == 200;
    for (auto& f : uploads) uploads_ok += f.get() == 226;
    EXPECT_EQ(slow_ok, kSlowControl);
    EXPECT_EQ(uploads_ok, kSlowUploads);
    // Slow delivery must not cost content: each file has to hold exactly the bytes that dribbled
    // in.
    for (int i = 0; i < kSlowUploads; ++i)
        EXPECT_EQ(read_file(s.root() / ("slow-" + std::to_string(i) + ".jpg")), payload);
    EXPECT_GE(others, 3);
    // Not a speed figure: a bound far above any normal session, only to show
    // nobody waited for the slow ones.
    EXPECT_LT(worst, 10'000u);
    std::printf(
        "\nslow clients: %d sending a command line one byte a second, %d uploading one byte a second; "
        "meanwhile %d other sessions (log in + 100 kB upload), mean %llu ms, longest %llu ms; "
        "all slow ones answered (a command line must be complete within the idle limit of 300 s)\n",
        kSlowControl, kSlowUploads, others, static_cast<unsigned long long>(others ? total / others : 0),
        static_cast<unsigned long long>(worst));
}

// ---------------------------------------------------------------- login floods

TEST(BadInput, PasswordGuessingIsSlowedThenRefusedForThatAddressOnly) {
    // Two sides run for six seconds at the same time: guessers on one address, and on another a
    // camera that knows the password. The service may slow and refuse the first but must let each
    // login of the second through.
    Service s;
    s.ok("set_credentials", {{"username", "cam"}, {"password", "right-password"}});
    s.start();
    // A guesser on 127.0.0.2 with eight connections, each sending USER/PASS
    // as fast as the answers come; the right camera logs in from 127.0.0.1.
    const auto started = std::chrono::steady_clock::now();
    const auto until = started + 6s;
    // Guards `answers`, which eight threads append to. The counter beside it is atomic and needs
    // no lock.
    std::mutex m;
    std::vector<std::uint64_t> answers;  // ms since the start, one per 530
    std::atomic<int> turned_away{0};     // 421 at the greeting
    std::vector<std::thread> guessers;
    for (int c = 0; c < 8; ++c)
        guessers.emplace_back([&, c] {
            for (int t = 0; std::chrono::steady_clock::now() < until; ++t) {
                RawFtp ftp(s.port, "127.0.0.2");
                // A 421 in place of the greeting means that the address itself is refused. The
                // pause keeps the thread from opening connections in a tight loop for the rest of
                // the time.
                if (ftp.greeting().code == 421) {
                    ++turned_away;
                    std::this_thread::sleep_for(100ms);
                    continue;
                }
                // Keeps guessing on one connection for as long as it is answered with 530. Any
                // other result, such as a closed connection, leads back to the outer loop and a
                // new connection.
                while (std::chrono::steady_clock::now() < until) {
                    ftp.cmd("USER cam");
                    const auto p = ftp.cmd("PASS guess-" + std::to_string(c) + "-" + std::to_string(t));
                    if (p.code != 530) break;  // the session was closed
                    std::lock_guard lock(m);
                    answers.push_back(ms_since(started));
                }
            }
        });
    int right_ok = 0, right_tries = 0;
    std::uint64_t worst = 0;
    while (std::chrono::steady_clock::now() < until) {
        const auto t = std::chrono::steady_clock::now();
        RawFtp ftp(s.port, "127.0.0.1");
        right_ok += ftp.login("cam", "right-password");
        worst = std::max(worst, ms_since(t));
        ++right_tries;
        std::this_thread::sleep_for(300ms);
    }
    for (auto& t : guessers) t.join();
    // The threads have ended, so no lock is needed. The loop below subtracts neighbours as
    // unsigned numbers and needs them in ascending order, or a difference would wrap to a huge
    // value.
    std::sort(answers.begin(), answers.end());

    // However many connections guess, the answers to the address come a gap
    // apart (at most five a second), and after ten failures the address is
    // refused: the guesses stop.
    std::uint64_t closest = 1'000'000;
    for (std::size_t i = 1; i < answers.size(); ++i) closest = std::min(closest, answers[i] - answers[i - 1]);
    // Five answers a second are 200 ms apart; the bound leaves 50 ms for the time that threads and
    // the loopback add or take away between two answers.
    EXPECT_GE(closest, 150u);
    EXPECT_LE(answers.size(), 10u + 8u);  // the ten, and at most one answer to each connection under way
    EXPECT_GT(turned_away.load(), 0);
    // Both counts must agree: one failed login of the right camera would mean that the guessing
    // had shut out others too.
    EXPECT_EQ(right_ok, right_tries);
    EXPECT_GT(right_tries, 5);
    EXPECT_TRUE(s.alive());
    std::printf(
        "\npassword guessing from one address on 8 connections for 6 s: %zu answers (530), closest two "
        "%llu ms apart, the last at %llu ms; then %d connections turned away with 421. The right "
        "camera from another address logged in %d of %d times meanwhile, longest %llu ms\n",
        answers.size(), static_cast<unsigned long long>(closest),
        static_cast<unsigned long long>(answers.empty() ? 0 : answers.back()), turned_away.load(), right_ok,
        right_tries, static_cast<unsigned long long>(worst));
}

// A lockout needs many different wrong passwords: a camera retrying its one
// wrong password gets in as soon as the password is put right. The receive
// log says how a lockout ends at once, and it does: a restart of the service,
// or a new login (set while the service is stopped).
TEST(BadInput, ALockoutEndsWithARestartOrANewLoginAndTheReceiveLogSaysHow) {
    Service s;
    s.ok("set_credentials", {{"username", "cam"}, {"password", "right-password"}});
    s.start();
    // Wrong logins from one address on four connections at once, three on
    // each (a session ends after three): twelve, answered a gap apart.
    auto fail_logins = [&](const char* address, const std::function<std::string(int)>& password) {
        std::atomic<int> refused{0};
        std::vector<std::thread> connections;
        for (int c = 0; c < 4; ++c)
            connections.emplace_back([&, c] {
                RawFtp ftp(s.port, address);
                for (int t = 0; t < 3 && ftp.connected(); ++t)
                    refused += !ftp.login("cam", password(c * 3 + t));
            });
        for (auto& t : connections) t.join();
        return refused.load();
    };
    auto greeting = [&](const char* address) { return RawFtp(s.port, address).greeting().code; };
    auto logs_in = [&](const char* address, const std::string& password) {
        RawFtp ftp(s.port, address);
        return ftp.login("cam", password);
    };

    // The camera repeats the password it had before, twelve times.
    EXPECT_EQ(fail_logins("127.0.0.8", [](int) { return "old-password"; }), 12);
    EXPECT_TRUE(logs_in("127.0.0.8", "right-password"));

    // Different passwords: refused, the right one too, and the log says what to do.
    const auto guess = [](int i) { return "guess-" + std::to_string(i); };
    EXPECT_GE(fail_logins("127.0.0.7", guess), 10);
    EXPECT_EQ(greeting("127.0.0.7"), 421);
    auto lockout_row = [&] {
        for (const auto& p : s.host->payloads("transfer-log-added"))
            if (p.value("status", "") == "problem" && p.value("address", "") == "127.0.0.7" &&
                p.value("message", "").find("接続できません") != std::string::npos)
                return p["message"].get<std::string>();
        return std::string();
    };
    std::string told = lockout_row();
    for (const auto end = std::chrono::steady_clock::now() + 20s;
         told.empty() && std::chrono::steady_clock::now() < end; told = lockout_row())
        std::this_thread::sleep_for(20ms);
    EXPECT_NE(told.find("受信サービスを再起動するか、ユーザー名またはパスワードを変更すると"),
              std::string::npos)
        << told;

    // A restart ends it.
    s.ok("stop_server");
    s.start();
    EXPECT_TRUE(logs_in("127.0.0.7", "right-password"));

    // So does a new login.
    EXPECT_GE(fail_logins("127.0.0.7", guess), 10);
    EXPECT_EQ(greeting("127.0.0.7"), 421);
    s.ok("stop_server");
    s.ok("set_credentials", {{"username", "cam"}, {"password", "new-password"}});
    s.start();
    EXPECT_TRUE(logs_in("127.0.0.7", "new-password"));
    EXPECT_TRUE(s.alive());
    std::printf(
        "\na camera repeating its wrong password 12 times logged in once it was right; 12 different "
        "passwords locked the address out until a restart, and again until a new login\n");
}

// Two limits for one address: one for connections that have not logged in, a lower one, and one
// for those that have. The two parts use different addresses, so neither count carries over into
// the other.
TEST(BadInput, OneAddressCannotTakeEverySlot) {
    Service s;
    s.start();
    // Connections from one address that never log in, and then logged-in ones.
    std::vector<std::unique_ptr<RawFtp>> held;
    int greeted = 0, refused = 0;
    for (int i = 0; i < 40; ++i) {
        held.push_back(std::make_unique<RawFtp>(s.port, "127.0.0.2"));
        const int code = held.back()->greeting().code;
        greeted += code == 220;
        refused += code == 421;
    }
    // Of 40 connections held open at once, the first eight are greeted and the other 32 get 421.
    // They stay open in `held`; if each were closed at the end of its turn, the limit would not be
    // reached.
    EXPECT_EQ(greeted, 8);
    EXPECT_EQ(refused, 32);
    held.clear();
    std::vector<std::unique_ptr<RawFtp>> in;
    int logged_in = 0;
    for (int i = 0; i < 20; ++i) {
        in.push_back(std::make_unique<RawFtp>(s.port, "127.0.0.3"));
        // A refused connection is not asked to log in. Each one logs in before the next is opened,
        // so there is at most one connection waiting for its login and the lower limit does not
        // come into play; what stops the count at 16 is the limit for logged-in sessions.
        logged_in += in.back()->connected() && in.back()->login();
    }
    EXPECT_EQ(logged_in, 16);
    // A camera on another address connects and uploads meanwhile.
    RawFtp camera(s.port, "127.0.0.1");
    ASSERT_TRUE(camera.login());
    EXPECT_EQ(camera.transfer("STOR camera.jpg", std::string(100'000, 'c')).reply.code, 226);
    std::printf(
        "\nconnections from one address: 40 that never log in, %d greeted and %d turned away with 421; "
        "20 that log in, %d in; a camera on another address uploaded meanwhile\n",
        greeted, refused, logged_in);
}

namespace {

// A session from `from` that has begun a data command in passive mode: its
// data connection is open and the 150 came (data stays -1 when not).
struct BegunTransfer {
    // The session must stay alive as long as the transfer, since its destructor closes the control
    // connection. The data socket is a plain descriptor, and whoever holds this struct closes it.
    std::unique_ptr<RawFtp> control;
    int data = -1;
};
// Stops after the 150, so the caller decides when bytes flow, which RawFtp::transfer() does not
// allow. Each early return leaves `data` at -1 for the caller to check.
BegunTransfer begin_transfer(unsigned short port, const std::string& from, const std::string& line) {
    BegunTransfer t{std::make_unique<RawFtp>(port, from.c_str())};
    if (!t.control->login()) return t;
    const auto data_port = t.control->pasv();
    if (!data_port) return t;
    // From the same address as the control connection, because the passive port turns other
    // addresses away.
    const int data = tcp_connect(*data_port, from.c_str());
    if (t.control->cmd(line).code == 150)
        t.data = data;
    else if (data >= 0)
        ::close(data);
    return t;
}

// How long a camera takes to log in and upload a 700 kB picture.
std::uint64_t camera_upload_ms(unsigned short port, const std::string& name) {
    // Starts before the connection is made, so waiting for the greeting and the login are
    // included. The checks are EXPECT because the function returns a value.
    const auto t = std::chrono::steady_clock::now();
    RawFtp ftp(port, "127.0.0.1");
    EXPECT_TRUE(ftp.login());
    EXPECT_EQ(ftp.transfer("STOR " + name, std::string(700'000, 'p')).reply.code, 226);
    return ms_since(t);
}

}  // namespace

// One thread sends commands without a break, another reads the replies, and meanwhile the test
// measures how long a status call and an upload take. The upload time without load is taken first
// and printed beside the one under load; the test sets no bound on it.
TEST(BadInput, ACommandFloodDoesNotHoldUpOthers) {
    Service s;
    s.start();
    const auto unloaded = camera_upload_ms(s.port, "before.jpg");

    // One client sends NOOPs without pause and reads the replies.
    std::atomic<bool> flooding{true};
    std::atomic<std::uint64_t> replies{0};
    RawFtp flood(s.port, "127.0.0.2");
    ASSERT_TRUE(flood.connected());
    // A batch of 4096 commands is 24,576 bytes, so one send keeps the service busy for a while.
    // When the buffers are full the send blocks, and the shutdown further down releases it.
    std::thread writer([&] {
        std::string batch;
        for (int i = 0; i < 4096; ++i) batch += "NOOP\r\n";
        while (flooding && flood.send(batch)) {
        }
    });
    // Reads straight from the socket and counts line ends, one for each NOOP reply. The greeting
    // is not among them, as the constructor has read it. If nobody read, the replies would back up
    // and the flood would come to a halt by itself.
    std::thread reader([&] {
        char buf[65536];
        while (flooding) {
            const ssize_t n = ::recv(flood.fd(), buf, sizeof buf, 0);
            if (n <= 0) break;
            replies += static_cast<std::uint64_t>(std::count(buf, buf + n, '\n'));
        }
    });
    // Lets the flood get going, so that the first status call already meets it.
    std::this_thread::sleep_for(1s);
    std::uint64_t slowest_status = 0;
    for (int i = 0; i < 10; ++i) {
        const auto t = std::chrono::steady_clock::now();
        EXPECT_TRUE(s.host->call("get_status", json::object(), 10s).contains("ok"));
        slowest_status = std::max(slowest_status, ms_since(t));
        std::this_thread::sleep_for(100ms);
    }
    const auto loaded = camera_upload_ms(s.port, "during.jpg");
    const auto flood_replies = replies.load();
    // The flag comes first, so that both threads leave their loops once they wake. The shutdown is
    // what wakes a thread blocked in send or recv. The descriptor is not closed before both have
    // been joined, so its number cannot be given to another socket under them.
    flooding = false;
    ::shutdown(flood.fd(), SHUT_RDWR);
    writer.join();
    reader.join();
    EXPECT_GT(flood_replies, 1000u);  // the flood was served too
    EXPECT_TRUE(s.alive());
    std::printf(
        "\nNOOP flood on one connection: %llu replies sent meanwhile; get_status slowest %llu ms of 10; "
        "a 700 kB upload (login included) %llu ms unloaded, %llu ms during the flood\n",
        static_cast<unsigned long long>(flood_replies), static_cast<unsigned long long>(slowest_status),
        static_cast<unsigned long long>(unloaded), static_cast<unsigned long long>(loaded));
}

// A hundred uploads that were begun and then fall silent hold a session and an open file each. The
// test shows that an ordinary upload still gets through at about its usual pace, and that the
// silent ones can finish afterwards.
TEST(BadInput, IdleUploadsDoNotStarveOthers) {
    Service s;
    s.start();
    const auto unloaded = camera_upload_ms(s.port, "before.jpg");
    // A hundred sessions start an upload and then send nothing.
    std::vector<BegunTransfer> idle;
    for (int i = 0; i < 100; ++i) {
        idle.push_back(begin_transfer(s.port, crowd_address(i), "STOR idle" + std::to_string(i) + ".jpg"));
        ASSERT_GE(idle.back().data, 0) << "upload " << i;
    }
    const auto loaded = camera_upload_ms(s.port, "during.jpg");
    const auto t = std::chrono::steady_clock::now();
    EXPECT_TRUE(s.alive());
    const auto status_ms = ms_since(t);
    // Each waits for data on the event loop: a thread that waits for the
    // disk is never held by one of them. The bound only tells starvation
    // (seconds) from a busy machine.
    EXPECT_LT(loaded, unloaded + 3000);
    // The data and the end of the file go to all hundred before the first reply is awaited, so
    // they finish together and not one after the other.
    for (auto& u : idle) {
        send_all(u.data, "late but whole");
        ::shutdown(u.data, SHUT_WR);
    }
    int stored = 0;
    for (auto& u : idle) {
        stored += u.control->reply(10s).code == 226;
        ::close(u.data);
    }
    EXPECT_EQ(stored, 100);
    // The last of them serves as a sample for the content; the count above covers the replies.
    EXPECT_EQ(read_file(s.root() / "idle99.jpg"), "late but whole");
    std::printf(
        "\n100 idle uploads: a 700 kB upload (login included) %llu ms unloaded, %llu ms beside them; "
        "get_status %llu ms; then all 100 finished\n",
        static_cast<unsigned long long>(unloaded), static_cast<unsigned long long>(loaded),
        static_cast<unsigned long long>(status_ms));
}

namespace {

// Resident memory of a process, in kB.
long resident_kb(int pid) {
    // The line looks like "VmRSS:   12345 kB". Behind the six characters of the name, stol skips
    // the blanks and stops at the unit. -1 means that the process has ended or the line is
    // missing.
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return -1;
}

}  // namespace

// Forty clients ask for a long listing and stop reading. If the service built each listing whole
// in memory, the resident size would grow with the folder; the test measures it before and during,
// then reads one listing to its end to show that it was not cut short.
TEST(BadInput, ListingsOfAHugeFolderThatNobodyReadsStaySmall) {
    // A sanitizer's quarantine keeps every freed block for a while, so that
    // resident memory would count every batch ever sent; without it, it shows
    // what the process holds.
    Service s({{"ASAN_OPTIONS", "quarantine_size_mb=0"}});
    const fs::path huge = s.root() / "huge";
    fs::create_directories(huge);
    // Starting at 100000 gives names of equal length, IMG_100000.JPG to IMG_159999.JPG. Each
    // stream is a temporary that creates an empty file and closes it again at once.
    for (int i = 0; i < 60'000; ++i) std::ofstream(huge / ("IMG_" + std::to_string(100'000 + i) + ".JPG"));
    s.start();
    const long before_kb = resident_kb(s.host->pid());
    // Forty sessions ask for the listing and read only its first bytes.
    std::vector<BegunTransfer> unread;
    std::string first;  // what the first of them read
    for (int i = 0; i < 40; ++i) {
        // Even numbers ask for MLSD, odd ones for LIST, so both listing forms are under way at the
        // same time.
        unread.push_back(begin_transfer(s.port, crowd_address(i), i % 2 ? "LIST huge" : "MLSD huge"));
        ASSERT_GE(unread.back().data, 0) << "listing " << i;
        char buf[1024];
        // Getting some bytes proves that the listing has really begun; a memory reading before
        // that would say nothing.
        const ssize_t n = ::recv(unread.back().data, buf, sizeof buf, 0);
        ASSERT_GT(n, 0);
        // These bytes are gone from the socket. They are kept so that the listing can be put
        // together whole and its lines counted.
        if (i == 0) first.assign(buf, static_cast<std::size_t>(n));
    }
    const long during_kb = resident_kb(s.host->pid());
    // Each holds a batch of entries and the socket's buffers, not the folder.
    EXPECT_LT(during_kb - before_kb, 64 * 1024);
    // One of them is read to the end, whole.
    const std::string whole = first + read_to_end(unread[0].data);
    EXPECT_EQ(unread[0].control->reply().code, 226);
    // One line end for each file of the folder: the listing has neither lost entries while it was
    // stalled nor gained extra lines.
    EXPECT_EQ(std::count(whole.begin(), whole.end(), '\n'), 60'000);
    EXPECT_TRUE(s.alive());
    for (auto& u : unread) ::close(u.data);
    std::printf(
        "\n40 unread listings of a 60,000-entry folder: resident memory %ld MB before, %ld MB during\n",
        before_kb / 1024, during_kb / 1024);
}

// What a camera runs into reaches the receive log with its address and what
// the photographer can do about it, once per address and reason a minute.
TEST(BadInput, CameraProblemsReachTheReceiveLogWithTheAddressAndWhatToDo) {
    Service s;
    s.ok("set_credentials", {{"username", "cam"}, {"password", "pw"}});
    s.start();
    auto problems = [&] {
        std::vector<json> out;
        for (const auto& p : s.host->payloads("transfer-log-added"))
            if (p.value("status", "") == "problem") out.push_back(p);
        return out;
    };
    auto wait_for_problems = [&](std::size_t n) {
        const auto end = std::chrono::steady_clock::now() + 20s;
        while (problems().size() < n && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(20ms);
        return problems();
    };
    {  // a wrong password, twice
        RawFtp camera(s.port, "127.0.0.2");
        EXPECT_FALSE(camera.login("cam", "wrong"));
        EXPECT_FALSE(camera.login("cam", "wrong again"));
    }
    {  // set to FTPS
        RawFtp camera(s.port, "127.0.0.3");
        camera.greeting();
        EXPECT_EQ(camera.cmd("AUTH TLS").code, 500);
    }
    // A refused AUTH is told when its connection ends without a login.
    ASSERT_EQ(wait_for_problems(2).size(), 2u);
    {  // set to SFTP: its banner comes first
        RawFtp camera(s.port, "127.0.0.4");
        camera.greeting();
        EXPECT_EQ(camera.cmd("SSH-2.0-OpenSSH_9.2p1 Debian-2").code, 500);
    }
    {  // a name the disk refuses
        RawFtp camera(s.port, "127.0.0.5");
        ASSERT_TRUE(camera.login("cam", "pw"));
        EXPECT_EQ(camera.transfer("STOR " + std::string(300, 'A') + ".JPG", std::string("X")).reply.code,
                  553);
    }
    const auto seen = wait_for_problems(4);
    ASSERT_EQ(seen.size(), 4u);
    const std::pair<const char*, const char*> expected[] = {
        {"127.0.0.2", "ユーザー名とパスワードを確認してください"},
        {"127.0.0.3", "暗号化なし (FTP) にしてください"},
        {"127.0.0.4", "転送方式を FTP にしてください"},
        {"127.0.0.5", "このファイル名は保存先で使えません"},
    };
    for (std::size_t i = 0; i < seen.size(); ++i) {
        EXPECT_EQ(seen[i]["address"], expected[i].first) << seen[i].dump();
        const std::string message = seen[i]["message"];
        EXPECT_NE(message.find(expected[i].first), std::string::npos) << message;
        EXPECT_NE(message.find(expected[i].second), std::string::npos) << message;
    }
    // The same camera again within the minute adds nothing; another does.
    {
        RawFtp again(s.port, "127.0.0.2");
        EXPECT_FALSE(again.login("cam", "wrong"));
        RawFtp other(s.port, "127.0.0.6");
        EXPECT_FALSE(other.login("cam", "wrong"));
    }
    const auto after = wait_for_problems(5);
    ASSERT_EQ(after.size(), 5u);
    EXPECT_EQ(after[4]["address"], "127.0.0.6");
    std::printf("\ncamera problems: %zu entries in the receive log, one per address and reason\n",
                after.size());
}

TEST(BadInput, ControlCharactersInNamesAndLogLinesAreDisarmed) {
    Service s;
    s.start();
    RawFtp ftp(s.port, "127.0.0.1");
    ASSERT_TRUE(ftp.login());
    // Names with a control character are refused before the disk is touched.
    const std::string names[] = {"0_evil\r.jpg", "tab\there.jpg", "esc\x1b[2J.jpg", "del\x7f.jpg"};
    for (const auto& name : names) {
        EXPECT_EQ(ftp.transfer("STOR " + name, "X").reply.code, 553) << shown(name);
        EXPECT_EQ(ftp.cmd("MKD " + name).code, 553) << shown(name);
    }
    // A NUL is refused with the whole command line.
    EXPECT_EQ(ftp.cmd(std::string("MKD nul\0.jpg", 12)).code, 500);
    // Neither the refused uploads nor the refused folders may leave anything behind, not even an
    // empty or temporary file.
    EXPECT_TRUE(fs::is_empty(s.root()));
    // A user name that would forge a log line and clear a terminal.
    RawFtp forger(s.port, "127.0.0.1");
    forger.cmd("USER evil\r2026-12-14 [info] admin logged in\x1b[2J");
    EXPECT_EQ(forger.cmd("PASS wrong").code, 230);  // no login required: anyone is in
    // Credentials are set while the server is stopped; after the new start the same name is
    // refused, so the log gets a failed login with it.
    s.ok("stop_server");
    s.ok("set_credentials", {{"username", "cam"}, {"password", "pw"}});
    s.start();
    RawFtp forger2(s.port, "127.0.0.1");
    forger2.cmd("USER evil\r2026-12-14 [info] admin logged in\x1b[2J");
    EXPECT_EQ(forger2.cmd("PASS wrong").code, 530);
    const std::string log = s.log_text();
    // No escape byte may be in the log at all, whatever line it might come from, since the log is
    // shown in terminals.
    EXPECT_EQ(log.find('\x1b'), std::string::npos);
    EXPECT_EQ(log.find("\r2026-12-14 [info] admin"), std::string::npos);
    // The counterpart to the two checks above: the name must have been logged, with its control
    // bytes written out as \x0D and \x1B. Without this, a log that left the name out would pass.
    EXPECT_NE(log.find("evil\\x0D2026-12-14 [info] admin logged in\\x1B[2J"), std::string::npos) << log;
    std::printf(
        "\ncontrol characters: %zu names refused with 553 (STOR and MKD); a forged user name was "
        "logged escaped\n",
        std::size(names));
}

TEST(BadInput, AFifoInTheFolderIsRefusedAtOnceAndTheStopIsNotHeld) {
    Service s;
    s.start();
    ASSERT_EQ(::mkfifo((s.root() / "pipe.jpg").c_str(), 0666), 0);
    RawFtp ftp(s.port, "127.0.0.1");
    ASSERT_TRUE(ftp.login());
    struct Case {
        std::string line;
        std::optional<std::string> upload;
        int reply;
    };
    // Nobody uploaded the FIFO: it is not read, not appended to, and an upload
    // of its name is kept beside it without opening it.
    const Case cases[] = {
        {"RETR pipe.jpg", std::nullopt, 550}, {"STOR pipe.jpg", "X", 226}, {"APPE pipe.jpg", "X", 550}};
    std::uint64_t slowest = 0;
    for (const auto& c : cases) {
        const auto t = std::chrono::steady_clock::now();
        EXPECT_EQ(ftp.transfer(c.line, c.upload).reply.code, c.reply) << c.line;
        slowest = std::max(slowest, ms_since(t));
    }
    EXPECT_EQ(read_file(s.root() / "pipe_1.jpg"), "X");
    EXPECT_TRUE(fs::is_fifo(s.root() / "pipe.jpg"));
    EXPECT_EQ(ftp.transfer("NLST").reply.code, 226);
    const auto t = std::chrono::steady_clock::now();
    s.ok("stop_server");
    const auto stop_ms = ms_since(t);
    EXPECT_TRUE(s.alive());
    std::printf(
        "\na FIFO in the folder: RETR and APPE refused with 550, STOR kept beside it, slowest %llu ms; the "
        "stop took "
        "%llu ms\n",
        static_cast<unsigned long long>(slowest), static_cast<unsigned long long>(stop_ms));
}

// The service sends no file (the engine's own tests show that downloads
// nobody reads end with the stop): a download is refused at once, before a
// data connection carries anything, and neither it nor sessions that just
// closed their sockets hold the stop.
TEST(BadInput, DownloadsAreRefusedAndSessionsThatJustClosedDoNotHoldTheStop) {
    Service s;
    write_file(s.root() / "big.jpg", std::string(32 << 20, 'b'));
    s.start();
    std::vector<std::unique_ptr<RawFtp>> refused;
    for (int i = 0; i < 4; ++i) {
        auto& ftp = *refused.emplace_back(std::make_unique<RawFtp>(s.port, "127.0.0.1"));
        ASSERT_TRUE(ftp.login());
        const auto t = ftp.transfer("RETR big.jpg");
        EXPECT_EQ(t.reply.code, 550) << "download " << i;
        EXPECT_EQ(t.data, "") << "download " << i;
    }
    for (int i = 0; i < 4; ++i) {
        RawFtp gone(s.port, "127.0.0.1");
        gone.login();
        ::shutdown(gone.fd(), SHUT_RDWR);
    }
    const auto t = std::chrono::steady_clock::now();
    s.ok("stop_server");
    const auto stop_ms = ms_since(t);
    for (auto& ftp : refused) {
        const auto code = ftp->reply(10s).code;
        EXPECT_TRUE(code == 421 || code == -1) << code;
    }
    EXPECT_TRUE(s.alive());
    s.start();  // and it starts again
    std::printf("\ndownloads: 4 refused with 550, nothing sent; the stop took %llu ms (grace period 5 s)\n",
                static_cast<unsigned long long>(stop_ms));
}

TEST(BadInput, ConnectionsBeyondTheLimitAreTurnedAwayAndOthersServed) {
    if (!soak()) GTEST_SKIP() << "long form only (NORVELLE_SOAK=1): opens a thousand connections";
    Service s;
    s.start();
    std::vector<std::unique_ptr<RawFtp>> held;
    int accepted = 0;
    const auto started = std::chrono::steady_clock::now();
    for (int i = 0; i < 1000; ++i) {
        held.push_back(std::make_unique<RawFtp>(s.port, crowd_address(i).c_str()));
        accepted += held.back()->connected();
    }
    RawFtp extra(s.port);
    EXPECT_EQ(extra.greeting().code, 421) << extra.greeting().text;
    // Of the 1,000 connections, 64 are kept for addresses that completed an upload.
    EXPECT_EQ(accepted, 936);
    held.resize(10);  // the rest leave
    std::this_thread::sleep_for(500ms);
    RawFtp later(s.port);
    EXPECT_TRUE(later.connected());
    EXPECT_TRUE(later.login());
    std::printf(
        "\nconnection limit: %d connections held (%llu ms), the next one turned away, a later one served\n",
        accepted, static_cast<unsigned long long>(ms_since(started)));
}

// ---------------------------------------------------------------- damaged history and settings files

namespace {

// Builds one history record as JSON text, not through a JSON library, because the damaged files
// need things that a library would not write. Both arguments are raw text put in unchecked:
// `version` as a value, `tail` as the last members. The defaults give a record that loads.
std::string record(
    const std::string& version = R"({"size":6,"modified_secs":1700000000,"modified_nanos":0,"hash":123})",
    const std::string& tail = R"("reservation":null)") {
    return R"({"version":)" + version + R"(,"ftp_confirmed":true,"receive_logged":true,"processed":true,)" +
           tail + "}";
}
std::string history_with(const std::string& rec) {
    // A whole history file with one path. The key is constant, so a case varies only what is in
    // its record.
    return R"({"/pictures/IMG_0001.JPG":)" + rec + "}";
}
std::string nested(std::size_t depth) {
    // nested(3) is [[[]]]: well-formed, but a parser that calls itself for each level uses up its
    // stack when the depth is 100,000.
    return std::string(depth, '[') + std::string(depth, ']');
}
std::string random_bytes(std::size_t n, unsigned seed) {
    // The seed is given by the caller, so the same call yields the same bytes in each run.
    std::mt19937 random(seed);
    std::string out(n, '\0');
    for (auto& c : out) c = static_cast<char>(random());
    return out;
}

// The bytes of a sound SQLite database that is not the history: another
// program's table of photos.
std::string foreign_database(const fs::path& file) {
    sqlite3* db = nullptr;
    sqlite3_open(file.c_str(), &db);
    sqlite3_exec(
        db, "CREATE TABLE photos (name TEXT PRIMARY KEY, taken INTEGER); INSERT INTO photos VALUES ('a', 1)",
        nullptr, nullptr, nullptr);
    sqlite3_close(db);
    std::string bytes = read_file(file);
    fs::remove(file);
    return bytes;
}

}  // namespace

TEST(BadInput, DamagedHistoryFilesRefuseTheStartAndAreNeverOverwritten) {
    Service s;
    // The file of earlier versions, which the first start carries over into the database.
    const fs::path file = s.data() / "transfer-history.json";
    const fs::path db = s.data() / "transfer-history.db";
    const fs::path imported = s.data() / "transfer-history.imported.json";
    const std::string valid = history_with(record());

    struct HistoryCase {
        const char* name;
        std::string bytes;
    };
    const std::vector<HistoryCase> damaged = {
        {"empty", ""},
        {"white space only", " \n\t\r\n "},
        {"truncated in the middle", valid.substr(0, valid.size() / 2)},
        {"last brace missing", valid.substr(0, valid.size() - 1)},
        {"4 KiB of random bytes", random_bytes(4096, 7)},
        {"NUL bytes", std::string(64, '\0')},
        {"valid text then NUL", valid + std::string(1, '\0')},
        {"valid text, NUL, more text", valid + "\0"s + R"({"/pictures/IMG_0002.JPG":)" + record() + "}"},
        {"UTF-16 with byte order mark", "\xff\xfe{\0}\0"s},
        {"array", "[]"},
        {"string", "\"history\""},
        {"number", "42"},
        {"null", "null"},
        {"garbage after the object", valid + "x"},
        {"two objects", valid + valid},
        {"record without processed",
         history_with(
             R"({"version":{"size":6,"modified_secs":1,"modified_nanos":0,"hash":1},"ftp_confirmed":true,"receive_logged":true})")},
        {"processed as a string",
         history_with(record().replace(record().find("\"processed\":true"), 16, "\"processed\":\"true\""))},
        {"ftp_confirmed as 1",
         history_with(record().replace(record().find("\"ftp_confirmed\":true"), 20, "\"ftp_confirmed\":1"))},
        {"record as an array", history_with("[1,2,3]")},
        {"version null", history_with(record("null"))},
        {"size 2^64", history_with(record(
                          R"({"size":18446744073709551616,"modified_secs":1,"modified_nanos":0,"hash":1})"))},
        {"size -1", history_with(record(R"({"size":-1,"modified_secs":1,"modified_nanos":0,"hash":1})"))},
        {"size 1.5", history_with(record(R"({"size":1.5,"modified_secs":1,"modified_nanos":0,"hash":1})"))},
        {"size 1e999",
         history_with(record(R"({"size":1e999,"modified_secs":1,"modified_nanos":0,"hash":1})"))},
        {"size with 400 digits", history_with(record(R"({"size":)" + std::string(400, '9') +
                                                     R"(,"modified_secs":1,"modified_nanos":0,"hash":1})"))},
        {"nanos 2^32",
         history_with(record(R"({"size":1,"modified_secs":1,"modified_nanos":4294967296,"hash":1})"))},
        {"reservation port 65536",
         history_with(record(
             R"({"size":1,"modified_secs":1,"modified_nanos":0,"hash":1})",
             R"("reservation":{"endpoint":{"host":"h","port":65536,"username":""},"filename":"a.jpg"})"))},
        {"reservation without filename",
         history_with(record(R"({"size":1,"modified_secs":1,"modified_nanos":0,"hash":1})",
                             R"("reservation":{"endpoint":{"host":"h","port":21,"username":""}})"))},
        {"member given twice",
         history_with(record().replace(record().size() - 1, 1, R"(,"processed":false})"))},
        {"nested 100000 deep", nested(100'000)},
        {"nested 100000 deep as the version", history_with(record(nested(100'000)))},
        {"invalid UTF-8 in a path", "{\"/p/\xff\xfe.jpg\":" + record() + "}"},
        {"unterminated string", "{\"/p/a.jpg"},
        {"raw line break in a path", "{\"/p/a\nb.jpg\":" + record() + "}"},
        {"comment", "// history\n" + valid},
    };

    // A file that is not one: the operating system's text, the same protection.
    std::printf("\n%-40s %s\n", "history file", "start");
    int refused = 0;
    for (const auto& c : damaged) {
        write_file(file, c.bytes);
        struct stat before {};
        ::stat(file.c_str(), &before);
        const json answer = s.host->call("start_server", json::object(), 60s);
        EXPECT_EQ(answer.value("error", std::string()), kDamagedHistory) << c.name << ": " << answer.dump();
        refused += answer.value("error", std::string()) == kDamagedHistory;
        EXPECT_EQ(s.ok("get_status")["server_status"], "stopped") << c.name;
        struct stat after {};
        ::stat(file.c_str(), &after);
        EXPECT_EQ(read_file(file), c.bytes) << c.name;
        EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec) << c.name;
        EXPECT_FALSE(fs::exists(db)) << c.name;  // nothing made from it
        std::printf("%-40s refused, file untouched\n", c.name);
        if (answer.contains("ok")) s.ok("stop_server");
    }
    fs::remove(file);
    fs::create_directory(file);
    const json folder = s.host->call("start_server");
    EXPECT_EQ(folder.value("error", std::string()),
              "転送履歴ファイルが通常のファイルではありません: " + file.string())
        << folder.dump();
    std::printf("%-40s refused: %s\n", "a folder in its place", folder.value("error", std::string()).c_str());
    fs::remove(file);

    // What the rules accept: members of other names are ignored, however deep,
    // and the largest numbers of each type load.
    const std::vector<HistoryCase> accepted = {
        {"extra member, no reservation",
         history_with(
             record(R"({"size":6,"modified_secs":1,"modified_nanos":0,"hash":1})", R"("note":"kept out")"))},
        {"extra member nested 100000 deep",
         history_with(record(R"({"size":6,"modified_secs":1,"modified_nanos":0,"hash":1})",
                             R"("junk":)" + nested(100'000)))},
        {"largest numbers",
         history_with(record(
             R"({"size":18446744073709551615,"modified_secs":18446744073709551615,"modified_nanos":4294967295,"hash":18446744073709551615})",
             R"("reservation":{"endpoint":{"host":"h","port":65535,"username":"u"},"filename":"a.jpg"})"))},
        {"same path twice (the last wins)",
         R"({"/p/a.jpg":)" + record() + R"(,"/p/a.jpg":)" + record() + "}"},
    };
    for (const auto& c : accepted) {
        write_file(file, c.bytes);
        EXPECT_TRUE(s.host->call("start_server", json::object(), 60s).contains("ok")) << c.name;
        s.ok("stop_server");
        EXPECT_FALSE(fs::exists(file)) << c.name;
        EXPECT_EQ(read_file(imported), c.bytes) << c.name;  // kept aside as it was
        std::printf("%-40s carried over, file kept aside untouched\n", c.name);
        for (const char* made : {"transfer-history.db", "transfer-history.db-wal", "transfer-history.db-shm",
                                 "transfer-history.imported.json"})
            fs::remove(s.data() / made);
    }

    // The database itself: one SQLite cannot read, or one of another program,
    // refuses the start with its path and stays byte for byte.
    write_file(file, valid);
    ASSERT_TRUE(s.host->call("start_server", json::object(), 60s).contains("ok"));
    s.ok("stop_server");
    s.restart();
    const std::string ours = read_file(db);
    ASSERT_FALSE(ours.empty());
    const std::vector<HistoryCase> databases = {
        {"database truncated", ours.substr(0, ours.size() / 2)},
        {"database of random bytes", random_bytes(ours.size(), 11)},
        {"database of another program", foreign_database(s.data() / "foreign.db")},
        {"database file empty", ""},
    };
    const std::string damaged_at = kDamagedHistory + ": "s + db.string();
    for (const auto& c : databases) {
        for (const char* side : {"transfer-history.db-wal", "transfer-history.db-shm"})
            fs::remove(s.data() / side);
        write_file(db, c.bytes);
        s.restart();
        const json answer = s.host->call("start_server", json::object(), 60s);
        EXPECT_EQ(answer.value("error", std::string()), damaged_at) << c.name << ": " << answer.dump();
        refused += answer.value("error", std::string()) == damaged_at;
        EXPECT_EQ(read_file(db), c.bytes) << c.name;
        std::printf("%-40s refused, file untouched\n", c.name);
    }
    fs::remove(db);
    EXPECT_TRUE(s.alive());
    std::printf(
        "damaged history files: %zu kinds + a folder in its place + %zu damaged databases, %d refused "
        "with the damaged-history text, none changed, nothing made from them; %zu acceptable ones "
        "carried over\n",
        damaged.size(), databases.size(), refused, accepted.size());
}

TEST(BadInput, DamagedSettingsFilesFallBackToDefaultsWithoutACrash) {
    // One settings file with the state the program must show after reading it.
    struct SettingsCase {
        const char* name;
        std::string bytes;
        bool opens;  // the store takes the file (a JSON object)
        int port;    // what the program then runs with
        bool forward_enabled;
        const char* mode;
    };
    // Two ways to fall back. A file that is no valid JSON object is refused as a whole, so a
    // readable port 3000 in it is lost too and the defaults hold: port 2121, forwarding off,
    // ftp_mode. In a file that opens, a bad member falls back alone: with "mode":5 the mode is the
    // default, while "forward_enabled":true beside it still counts. Port 70000 is such a bad
    // member, but 1e999 costs the whole file.
    const std::vector<SettingsCase> cases = {
        {"empty", "", false, 2121, false, "ftp_mode"},
        {"white space only", "  \n ", false, 2121, false, "ftp_mode"},
        {"truncated", R"({"port": 3000, "forward_enabled": tr)", false, 2121, false, "ftp_mode"},
        {"4 KiB of random bytes", random_bytes(4096, 3), false, 2121, false, "ftp_mode"},
        {"NUL bytes", std::string(32, '\0'), false, 2121, false, "ftp_mode"},
        {"array", R"([{"port":3000}])", false, 2121, false, "ftp_mode"},
        {"null", "null", false, 2121, false, "ftp_mode"},
        {"invalid UTF-8 in a string", "{\"port\":3000,\"forward_ip\":\"\xff\xfe\"}", false, 2121, false,
         "ftp_mode"},
        {"nested 100000 deep", R"({"port":3000,"x":)" + nested(100'000) + "}", false, 2121, false,
         "ftp_mode"},
        {"nested 100000 deep, no object", nested(100'000), false, 2121, false, "ftp_mode"},
        {"port 70000", R"({"port":70000})", true, 2121, false, "ftp_mode"},
        {"port -5", R"({"port":-5})", true, 2121, false, "ftp_mode"},
        {"port 2121.5", R"({"port":2121.5})", true, 2121, false, "ftp_mode"},
        {"port as a string", R"({"port":"3000"})", true, 2121, false, "ftp_mode"},
        {"port 2^64", R"({"port":18446744073709551616})", true, 2121, false, "ftp_mode"},
        {"port 1e999", R"({"port":1e999})", false, 2121, false, "ftp_mode"},
        {"port 0 (accepted)", R"({"port":0})", true, 0, false, "ftp_mode"},
        {"port 65535", R"({"port":65535})", true, 65535, false, "ftp_mode"},
        {"forward_enabled as a string", R"({"forward_enabled":"true"})", true, 2121, false, "ftp_mode"},
        {"forward_enabled as 1", R"({"forward_enabled":1})", true, 2121, false, "ftp_mode"},
        {"mode as a number", R"({"mode":5,"forward_enabled":true})", true, 2121, true, "ftp_mode"},
        {"mode in capitals", R"({"mode":"HOT_FOLDER_MODE"})", true, 2121, false, "ftp_mode"},
        {"mode hot_folder_mode", R"({"mode":"hot_folder_mode"})", true, 2121, false, "hot_folder_mode"},
        {"every key of a wrong type",
         R"({"dest_folder":1,"port":[],"ftp_username":{},"forward_ip":true,"forward_port":"21","forward_username":null,"forward_enabled":0,"hot_folder":[1],"mode":{}})",
         true, 2121, false, "ftp_mode"},
        {"a string of 1 MiB", R"({"forward_ip":")" + std::string(1 << 20, 'h') + R"(","port":3001})", true,
         3001, false, "ftp_mode"},
    };

    // One host per file (the file is read at start-up), a few at a time.
    auto run_case = [](const SettingsCase& c) {
        // Folder and host belong to this one call, so several calls can run at the same time
        // without sharing anything.
        TempDir dir;
        const fs::path file = dir / "data" / "jp.quorlis.norvelle" / "settings.json";
        // Before the host is constructed: a file written later would not be seen at start-up.
        write_file(file, c.bytes);
        fs::create_directories(dir / "home" / "Pictures");
        HeadlessHost host(
            {{"XDG_DATA_HOME", (dir / "data").string()}, {"HOME", (dir / "home").string()}, {"DISPLAY", ""}});
        const json status = host.call("get_status", json::object(), 60s);
        // Reported by hand because the lambda returns a bool and an ASSERT could not leave it. The
        // log is cut at 2000 characters to keep the failure readable.
        if (!status.contains("ok")) {
            ADD_FAILURE() << c.name << ": " << status.dump() << host.stderr_text().substr(0, 2000);
            return false;
        }
        const json forward = host.call("get_forward_settings")["ok"];
        EXPECT_EQ(status["ok"]["port"], c.port) << c.name;
        EXPECT_FALSE(status["ok"]["dest_folder"].get<std::string>().empty()) << c.name;
        EXPECT_EQ(forward["forward_enabled"], c.forward_enabled) << c.name << forward.dump();
        // The same for all cases: where the files name this member at all, it has the wrong type
        // ("21" as a string), so the default stays.
        EXPECT_EQ(forward["forward_port"], 2121) << c.name;
        EXPECT_EQ(forward["mode"], c.mode) << c.name;
        // A setting command writes through the store; a file the store could not
        // take stays as it was.
        const json saved = host.call("set_mode", {{"mode", c.mode}});
        if (c.opens) {
            EXPECT_TRUE(saved.contains("ok")) << c.name << saved.dump();
            // With exceptions turned off, text that cannot be parsed gives a discarded value. That
            // is no object, so the check below fails in the ordinary way.
            const json after = json::parse(read_file(file), nullptr, false);
            EXPECT_TRUE(after.is_object() && after.value("mode", "") == c.mode) << c.name;
        } else {
            // The error has to begin with this text, which says that the store could not be
            // obtained; what follows it may vary.
            EXPECT_EQ(saved.value("error", std::string()).rfind("ストア取得失敗: ", 0), 0u)
                << c.name << saved.dump();
            EXPECT_EQ(read_file(file), c.bytes) << c.name;
        }
        // Closing its input tells the host to end. Exit code 0 within 30 s shows that it went down
        // in the ordinary way even with a damaged file.
        host.close_input();
        const int code = host.wait_exit(30s);
        EXPECT_EQ(code, 0) << c.name << host.stderr_text().substr(0, 2000);
        return code == 0;
    };
    constexpr std::size_t kAtOnce = 4;
    // Filled in by this thread alone, after each result has been fetched. A vector<bool> packs its
    // values into shared words, so tasks that wrote to neighbouring places at once would disturb
    // each other.
    std::vector<bool> ended_well(cases.size());
    // Groups of four: the next group starts when the whole one before it has ended. Results are
    // fetched in the order of the start, so number k of a group belongs to case first + k. The
    // case is passed by reference and not copied; `cases` outlives the tasks.
    for (std::size_t first = 0; first < cases.size(); first += kAtOnce) {
        std::vector<std::future<bool>> running;
        for (std::size_t i = first; i < std::min(cases.size(), first + kAtOnce); ++i)
            running.push_back(std::async(std::launch::async, run_case, std::cref(cases[i])));
        for (std::size_t k = 0; k < running.size(); ++k) ended_well[first + k] = running[k].get();
    }

    std::printf("\n%-34s %-10s %-6s %-8s %-16s %s\n", "settings file", "store", "port", "forward", "mode",
                "host");
    int survived = 0;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        survived += ended_well[i];
        std::printf("%-34s %-10s %-6d %-8s %-16s %s\n", c.name, c.opens ? "opened" : "refused", c.port,
                    c.forward_enabled ? "on" : "off", c.mode, ended_well[i] ? "ended normally" : "FAILED");
    }
    std::printf(
        "damaged settings files: %zu kinds, the host started and ended normally with %d; defaults where "
        "the rules say, a refused file never rewritten\n",
        cases.size(), survived);
}

// ---------------------------------------------------------------- hostile pictures

namespace {

struct Hostile {
    std::string group;
    std::string name;
    std::string bytes;
};

// High byte first, as JPEG stores its sizes: 30000 is 0x7530 and becomes the bytes 75 30. Just the
// lower 16 bits are kept, so the largest usable value is 65535.
std::string u16be(unsigned v) {
    return {static_cast<char>(v >> 8), static_cast<char>(v & 0xff)};
}
// Low byte first, for the little-endian TIFF headers below: 8 becomes 08 00 00 00.
std::string u32le(std::uint32_t v) {
    return {static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16),
            static_cast<char>(v >> 24)};
}

// The main frame header of a JPEG given new dimensions (found by walking the
// segments, so a thumbnail inside the EXIF block is passed over); the picture
// data stays.
std::string with_frame_size(std::string jpeg, unsigned width, unsigned height) {
    // Behind the two bytes of the start marker, where the first segment begins.
    std::size_t pos = 2;
    // The largest access in the loop is at pos + 8, the second byte of the width. The bound keeps
    // it within the text, even if a damaged length has moved pos far ahead.
    while (pos + 9 < jpeg.size() && static_cast<unsigned char>(jpeg[pos]) == 0xff) {
        const auto marker = static_cast<unsigned char>(jpeg[pos + 1]);
        if (marker == 0xc0 || marker == 0xc1 || marker == 0xc2) {
            // In a frame header the marker takes two bytes, the length two and the sample depth
            // one, so the height is at 5 and the width at 7. Each is replaced by as many bytes as
            // it had, and nothing behind it moves.
            jpeg.replace(pos + 5, 2, u16be(height));
            jpeg.replace(pos + 7, 2, u16be(width));
            return jpeg;
        }
        const unsigned length =
            static_cast<unsigned char>(jpeg[pos + 2]) * 256u + static_cast<unsigned char>(jpeg[pos + 3]);
        // The length counts its own two bytes but not the marker: with a length of 16 the next
        // segment begins 18 bytes further on.
        pos += 2 + length;
    }
    // A sample without such a header fails the test, since the picture would go back unchanged and
    // the case would test nothing.
    ADD_FAILURE() << "no frame header found";
    return jpeg;
}

// Made here from the samples and by hand: cut off, bit-flipped, and built to
// mislead a parser (loops, huge counts and sizes, offsets past the end).
std::vector<Hostile> made_inputs() {
    std::vector<Hostile> out;
    // One generator for all files, with a constant seed. Together with the sorted list this
    // damages the same bytes in each run.
    std::mt19937 random(2026);
    const fs::path samples = samples_dir();
    std::vector<fs::path> files;
    for (const char* sub : {"jpeg", "raw"})
        for (const auto& e : fs::recursive_directory_iterator(samples / sub))
            if (e.is_regular_file() && e.file_size() < (1u << 20)) files.push_back(e.path());
    // Folders are read in no particular order. Without sorting, the random numbers would fall to
    // other files from one machine to the next.
    std::sort(files.begin(), files.end());
    for (const auto& f : files) {
        const std::string bytes = read_file(f);
        const std::string name = f.filename().string();
        // Keeps the first two fifths: of 1000 bytes, 400. The header is mostly still there and
        // promises data that is missing.
        out.push_back({"samples cut off", "cut-" + name, bytes.substr(0, bytes.size() * 2 / 5)});
        std::string flipped = bytes;
        // 32 places get a new value. The number combined with a byte is between 1 and 255 and so
        // not 0, which means that each step really changes its byte. The sample must not be empty,
        // as its size is the divisor.
        for (int k = 0; k < 32; ++k)
            flipped[random() % flipped.size()] ^= static_cast<char>(1 + random() % 255);
        out.push_back({"samples bit-flipped", "flip-" + name, flipped});
    }
    for (const auto& e : fs::directory_iterator(samples / "malformed"))
        out.push_back({"malformed samples", "bad-" + e.path().filename().string(), read_file(e.path())});

    // A sideways picture (Orientation 6): turning it means decoding it whole.
    const std::string turned = read_file(samples / "jpeg/orientation/exiv2_exiv2-nikon-d70.jpg");
    // The header points to offset 8 for the first directory, and the directory's link to the next
    // one gives 8 again, which is its own place. A reader that follows the links without a count
    // or a memory would not come to an end.
    const std::string tiff_loop =
        "II*\0"s + u32le(8) + "\x01\x00"s + "\x11\x01\x04\x00"s + u32le(1) + u32le(8) + u32le(8);
    // The text is cut into pieces because a hex escape takes in every hex digit that follows:
    // "\x18" directly before "ftyp" would swallow the f. The suffix s keeps the NUL bytes. The
    // eight bytes 0xff at the end give the last box an enormous size.
    std::string box_loop =
        "\0\0\0\x18"
        "ftypcrx \0\0\0\x01"
        "crx isom"s +
        "\0\0\0\x01moov"s + std::string(8, '\xff');
    // Grows by whole repeats until it reaches 2 MiB: a long run of picture beginnings, none of
    // which goes on.
    std::string soi_run;
    while (soi_run.size() < (2u << 20)) soi_run += "\xff\xd8\xff\xe0\x00\x10JFIF\0\x01\x01"s;
    // The frames are given to the turned sample because a picture that must be rotated has to be
    // decoded, so the claimed size matters. 30000 x 30000 is 900 million pixels, or 2.7 GB at
    // three bytes each, claimed by a small file. The endings of the others promise camera formats
    // that the bytes do not keep.
    const std::vector<Hostile> crafted = {
        {"made by hand", "soi-only.jpg", "\xff\xd8"},
        {"made by hand", "soi-eoi.jpg", "\xff\xd8\xff\xd9"},
        {"made by hand", "app1-past-the-end.jpg",
         "\xff\xd8\xff\xe1\xff\xff"
         "Exif\0\0II*\0"s +
             u32le(8)},
        {"made by hand", "frame-30000x30000-turned.jpg", with_frame_size(turned, 30000, 30000)},
        {"made by hand", "frame-0x0-turned.jpg", with_frame_size(turned, 0, 0)},
        {"made by hand", "frame-65535x1-turned.jpg", with_frame_size(turned, 65535, 1)},
        {"made by hand", "tiff-ifd-loop.dng", tiff_loop},
        {"made by hand", "tiff-65535-entries.nef",
         "MM\0*"s + "\0\0\0\x08\xff\xff"s + std::string(12, '\x01')},
        {"made by hand", "tiff-offset-past-end.cr2", "II*\0"s + u32le(0xfffffff0u)},
        {"made by hand", "box-size-2^64.cr3", box_loop},
        {"made by hand", "random-64k.cr3", random_bytes(65536, 5)},
        {"made by hand", "zeros-64k.arw", std::string(65536, '\0')},
        {"made by hand", "ff-64k.orf", std::string(65536, '\xff')},
        {"made by hand", "soi-run-2m.rw2", soi_run},
        {"made by hand", "text.rwl", "this is not a picture\n"},
        {"made by hand", "empty.jpg", ""},
    };
    out.insert(out.end(), crafted.begin(), crafted.end());
    // Just under the decoding limit: 44 kB that claim 432 MB of pixels, decoded,
    // turned and sent (seconds of work in this build).
    if (soak())
        out.push_back(
            {"made by hand", "frame-12000x12000-turned.jpg", with_frame_size(turned, 12000, 12000)});
    return out;
}

// The fuzzers' corpora of the picture parsers, when they are there: every file
// in the long form, an even spread of at most `per_corpus` in the short one.
std::vector<Hostile> corpus_inputs(std::size_t per_corpus) {
    // Without a corpus folder the result is empty and the test runs on with the other inputs; its
    // last line says so.
    std::vector<Hostile> out;
    const fs::path top = source_dir() / "tests" / "fuzz" / "corpus";
    if (!fs::is_directory(top)) return out;
    static const char* raw_ext[] = {"arw", "cr2", "cr3", "nef", "nrw", "raf", "rw2", "rwl", "orf", "dng"};
    for (const auto& d : fs::directory_iterator(top)) {
        const std::string corpus = d.path().filename().string();
        if (!d.is_directory() || corpus.find("jpeg") == std::string::npos) continue;
        std::vector<fs::path> files;
        for (const auto& e : fs::directory_iterator(d.path()))
            if (e.is_regular_file() && e.file_size() > 0 && e.file_size() < (8u << 20))
                files.push_back(e.path());
        std::sort(files.begin(), files.end());
        // With 30 files and 15 asked for, the step is 2 and every other file is taken; with 15 or
        // fewer it is 1 and all are. The sorted list makes it the same choice each time.
        const std::size_t step = files.size() > per_corpus ? files.size() / per_corpus : 1;
        for (std::size_t i = 0, k = 0; i < files.size(); i += step, ++k) {
            const bool jpeg = corpus.find("extract_jpeg") != std::string::npos;
            // Raw corpora get the ten endings in turn: file 0 is an .arw, file 9 a .dng, file 10
            // an .arw again. The number k is part of the name and keeps names within a corpus
            // apart, which the test needs because it counts log entries by name.
            const std::string ext = jpeg ? "jpg" : raw_ext[k % std::size(raw_ext)];
            out.push_back(
                {"corpus " + corpus, corpus + "-" + std::to_string(k) + "." + ext, read_file(files[i])});
        }
    }
    return out;
}

}  // namespace

TEST(BadInput, HostilePicturesAreLoggedOnceAndTheServiceKeepsRunning) {
    ASSERT_TRUE(fs::is_directory(samples_dir())) << "the shared samples are missing: " << samples_dir();
    Service s;
    fs::create_directories(s.dir / "station");
    Station station(s.dir / "station");
    ASSERT_TRUE(station.ready());
    s.ok("set_forward_settings",
         {{"ip", "127.0.0.1"}, {"port", station.port()}, {"username", ""}, {"enabled", true}});
    s.start();

    std::vector<Hostile> inputs = made_inputs();
    const auto corpus = corpus_inputs(soak() ? 100'000 : 15);
    inputs.insert(inputs.end(), corpus.begin(), corpus.end());

    const auto started = std::chrono::steady_clock::now();
    std::map<std::string, bool> refused;  // name -> answered 451
    {
        RawFtp ftp(s.port);
        ASSERT_TRUE(ftp.login());
        for (const auto& h : inputs) {
            const int code = ftp.transfer("STOR " + h.name, h.bytes).reply.code;
            // An empty file is stored but cannot be taken in (it has no
            // version); whether the camera hears 226 or 451 for it is the
            // listener's choice. Every other upload is a stored file, taken
            // in (226) or refused as cut (451): a structure that runs past
            // its end. A sample cut off is always refused.
            refused[h.name] = code == 451;
            if (h.bytes.empty())
                EXPECT_TRUE(code == 226 || code == 451) << h.name << ": " << code;
            else if (h.group == "samples cut off")
                EXPECT_EQ(code, 451) << h.name;
            else
                EXPECT_TRUE(code == 226 || code == 451) << h.name << ": " << code;
        }
        ftp.cmd("QUIT");
    }
    // A proper picture after all of them still goes the whole way.
    auto made = run_process({"convert", "-size", "1200x1000", "gradient:teal-khaki", "-quality", "85",
                             (s.dir / "proper.jpg").string()});
    ASSERT_EQ(made.exit_code, 0) << made.output;
    {
        RawFtp ftp(s.port);
        ASSERT_TRUE(ftp.login());
        EXPECT_EQ(ftp.transfer("STOR proper.jpg", read_file(s.dir / "proper.jpg")).reply.code, 226);
    }

    std::map<std::string, int> logged;
    std::map<std::string, std::string> forwarded;  // source name -> last forward-log status
    std::size_t expected = 1;
    for (const auto& h : inputs) expected += !h.bytes.empty() && !refused[h.name];
    const auto deadline = std::chrono::steady_clock::now() + (soak() ? 30min : 3min);
    for (;;) {
        logged.clear();
        forwarded.clear();
        for (const auto& e : s.host->events()) {
            if (e["event"] == "transfer-log-added" && e["payload"].value("status", "") != "problem")
                ++logged[e["payload"]["filename"].get<std::string>()];
            if (e["event"] == "forward-log-added")
                forwarded[e["payload"]["source_filename"].get<std::string>()] =
                    e["payload"]["status"].get<std::string>();
        }
        if ((logged.size() >= expected && forwarded["proper.jpg"] == "completed") ||
            std::chrono::steady_clock::now() > deadline)
            break;
        std::this_thread::sleep_for(200ms);
    }
    const auto took = ms_since(started);
    std::this_thread::sleep_for(2s);  // some rounds of retries on the ones that cannot be read
    ASSERT_TRUE(s.alive()) << s.log_text().substr(0, 4000);
    EXPECT_EQ(s.ok("get_status")["server_status"], "running");
    EXPECT_EQ(forwarded["proper.jpg"], "completed");
    EXPECT_EQ(read_file(s.dir / "station" / "proper.jpg"), read_file(s.dir / "proper.jpg"));

    struct Tally {
        int tried = 0, logged = 0, completed = 0, warned = 0, waiting = 0, cut = 0;
    };
    std::map<std::string, Tally> by_group;
    for (const auto& h : inputs) {
        auto& t = by_group[h.group];
        ++t.tried;
        const int n = logged.count(h.name) ? logged[h.name] : 0;
        if (h.bytes.empty()) {
            EXPECT_EQ(n, 0) << h.name << ": an empty upload is never taken in";
        } else if (refused[h.name]) {
            EXPECT_EQ(n, 0) << h.name << ": refused as cut, and still logged";
            EXPECT_EQ(forwarded.count(h.name), 0u) << h.name << ": refused as cut, and still forwarded";
        } else {
            EXPECT_EQ(n, 1) << h.name << " was logged " << n << " times";
        }
        t.logged += n > 0;
        const std::string status = forwarded.count(h.name) ? forwarded[h.name] : "";
        t.completed += status == "completed";
        t.warned += status == "warning";
        t.waiting += !h.bytes.empty() && !refused[h.name] && status != "completed" && status != "warning";
        t.cut += refused[h.name];
    }
    const std::string log = s.log_text();
    // Why each one that was not sent waits: the last reason in the log.
    auto reason_for = [&](const std::string& name) {
        const std::string key = "ファイル確定待機 (" + (s.root() / name).string() + "): ";
        const auto at = log.rfind(key);
        if (at == std::string::npos) return std::string();
        const auto from = at + key.size();
        return log.substr(from, std::min<std::size_t>(log.find('\n', from) - from, 70));
    };
    EXPECT_EQ(log.find("AddressSanitizer"), std::string::npos);
    EXPECT_EQ(log.find("runtime error"), std::string::npos);

    const auto stop_started = std::chrono::steady_clock::now();
    s.ok("stop_server");
    const auto stop_ms = ms_since(stop_started);
    EXPECT_LT(stop_ms, 30'000u);

    std::printf("\n%-44s %-7s %s\n", "file", "logged", "outcome");
    for (const auto& h : inputs) {
        const std::string status = forwarded.count(h.name) ? forwarded[h.name] : "";
        const std::string outcome = status == "completed" ? "forwarded"
                                    : status == "warning" ? "preview too small, not forwarded"
                                    : h.bytes.empty()     ? "empty, not taken in"
                                    : refused[h.name]     ? "refused as cut"
                                                          : "not forwarded: " + reason_for(h.name);
        std::printf("%-44s %-7d %s\n", shown(h.name, 44).c_str(), logged.count(h.name) ? logged[h.name] : 0,
                    outcome.c_str());
    }
    std::printf("\n%-36s %6s %7s %9s %8s %6s %s\n", "hostile pictures", "tried", "logged", "forwarded",
                "too small", "cut", "refused (retried while running)");
    Tally all;
    for (const auto& [group, t] : by_group) {
        std::printf("%-36s %6d %7d %9d %8d %6d %d\n", group.c_str(), t.tried, t.logged, t.completed, t.warned,
                    t.cut, t.waiting);
        all.tried += t.tried, all.logged += t.logged, all.completed += t.completed, all.warned += t.warned,
            all.waiting += t.waiting, all.cut += t.cut;
    }
    std::printf("%-36s %6d %7d %9d %8d %6d %d\n", "all", all.tried, all.logged, all.completed, all.warned,
                all.cut, all.waiting);
    std::printf(
        "hostile pictures: %d uploaded with forwarding on, each non-empty one logged once or refused as cut, "
        "no crash; a proper picture after them forwarded; %llu ms until all were logged; stop took %llu "
        "ms%s\n",
        all.tried, static_cast<unsigned long long>(took), static_cast<unsigned long long>(stop_ms),
        corpus.empty() ? "; no fuzz corpus under tests/fuzz/corpus yet" : "");
}
