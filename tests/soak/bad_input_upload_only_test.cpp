// The receive service against peers on the venue's network that do more than
// upload: the headless host with its real FTP service, a client on plain
// sockets (which sends every byte as given) and Python's ftplib as a camera.
// The service only takes uploads: nothing is read back, nothing that was in
// the folder before is changed, names that would run a program or hide
// characters are refused and told once, and an upload stops at the reserve of
// free space the program keeps on the destination's volume. Each test prints
// what it tried and how the program answered.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/statvfs.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "bad_input/raw_ftp.hpp"
#include "support/eventually.hpp"
#include "support/expect_ok.hpp"
#include "support/headless.hpp"
#include "support/process.hpp"
#include "support/samples.hpp"
#include "support/temp_dir.hpp"

using namespace norvelle::test;
namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

namespace {

// A whole picture, as a camera sends it.
std::string a_picture() {
    return read_file(samples_dir() / "jpeg/fullsize/exif_sony-alpha-6000.jpg");
}

// Bytes as the tables compare them: short ones as they are, a picture by
// its size and hash.
std::string described(const std::string& bytes) {
    if (bytes.size() <= 64) return bytes;
    return std::to_string(bytes.size()) + " bytes, hash " + std::to_string(std::hash<std::string>{}(bytes));
}

// Every file below top with its bytes, every folder as "name/", by path below it.
std::map<std::string, std::string> tree_below(const fs::path& top) {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(top)) {
        const std::string name = fs::relative(e.path(), top).string();
        if (e.is_directory())
            out[name + "/"] = "";
        else
            out[name] = described(read_file(e.path()));
    }
    return out;
}

// The receive service on a folder of its own (root) with its data folder
// (data), run by the headless host; anyone may log in.
class Service {
  public:
    explicit Service(const fs::path& root, const fs::path& data, const fs::path& home) : root_(root) {
        fs::create_directories(root);
        fs::create_directories(home);
        host = std::make_unique<HeadlessHost>(
            HeadlessHost::Env{{"XDG_DATA_HOME", data.string()}, {"HOME", home.string()}, {"DISPLAY", ""}});
        port = free_port();
        ok("set_port", {{"port", port}});
        ok("set_dest_folder", {{"folder", root.string()}});
    }
    json ok(const std::string& command, json args = json::object()) {
        return expect_ok(*host, command, std::move(args), 60s);
    }
    void start() { ok("start_server"); }

    // The problem lines of the receive log so far.
    std::vector<json> problems() {
        std::vector<json> out;
        for (const auto& p : host->payloads("transfer-log-added"))
            if (p.value("status", "") == "problem") out.push_back(p);
        return out;
    }
    std::vector<json> problems_from(const std::string& address) {
        std::vector<json> out;
        for (const auto& p : problems())
            if (p.value("address", "") == address) out.push_back(p);
        return out;
    }
    std::vector<json> wait_problems_from(const std::string& address) {
        eventually([&] { return !problems_from(address).empty(); }, 20s);
        return problems_from(address);
    }

    std::unique_ptr<HeadlessHost> host;
    unsigned short port = 0;

  private:
    fs::path root_;
};

// The steps of a case: each line, with the bytes of its upload where it has one.
struct Step {
    std::string line;
    std::optional<std::string> upload;
};

// A data command in passive mode, its data connection made from `from` (the
// control connection's address, as the service demands).
RawFtp::Transfer transfer_from(RawFtp& ftp, const char* from, const std::string& line,
                               const std::optional<std::string>& upload) {
    RawFtp::Transfer out;
    const auto port = ftp.pasv();
    if (!port) return {{0, "PASV failed"}, ""};
    const int data = tcp_connect(*port, from);
    out.reply = ftp.cmd(line);
    if (out.reply.code == 150 || out.reply.code == 125) {
        if (upload) {
            send_all(data, *upload);
            ::shutdown(data, SHUT_WR);
            read_to_end(data, 10s);
        } else {
            out.data = read_to_end(data);
        }
        out.reply = ftp.reply();
    }
    if (data >= 0) ::close(data);
    return out;
}

// Runs the steps on one connection from `from`; the last reply, and what
// the last transfer carried back.
RawFtp::Transfer run_steps(RawFtp& ftp, const char* from, const std::vector<Step>& steps) {
    RawFtp::Transfer last;
    for (const auto& step : steps) {
        const bool transfer = step.upload || step.line.starts_with("RETR");
        if (transfer)
            last = transfer_from(ftp, from, step.line, step.upload);
        else
            last = RawFtp::Transfer{ftp.cmd(step.line), ""};
    }
    return last;
}

}  // namespace

// A peer reads, removes, hides, appends to or overwrites what was in the
// folder before the service started: it is refused and nothing changes; an
// upload of such a name is kept beside it.
TEST(UploadOnly, WhatWasInTheFolderBeforeIsNeitherReadNorChanged) {
    TempDir dir;
    const fs::path root = dir.path() / "root";
    const std::map<std::string, std::string> before = {
        {"IMG_0001.JPG", "THE PHOTOGRAPHER'S OWN PICTURE"},
        {"Private/", ""},
        {"Private/tax-2026.pdf", "PRIVATE PAPERS"},
        {"Private/Empty/", ""},
    };
    for (const auto& [name, bytes] : before) {
        if (name.ends_with('/'))
            fs::create_directories(root / name);
        else
            write_file(root / name, bytes);
    }
    Service s(root, dir.path() / "data", dir.path() / "home");
    s.start();
    const std::string picture = a_picture();

    struct Case {
        const char* what;
        std::vector<Step> steps;
        int reply;
        std::map<std::string, std::string> made;  // what the folder holds beside what was there
    };
    const std::vector<Case> cases = {
        {"RETR of a picture that was there", {{"RETR IMG_0001.JPG", {}}}, 550, {}},
        {"RETR of a private file", {{"RETR Private/tax-2026.pdf", {}}}, 550, {}},
        {"DELE", {{"DELE IMG_0001.JPG", {}}}, 550, {}},
        {"DELE in a folder", {{"DELE Private/tax-2026.pdf", {}}}, 550, {}},
        {"RMD of an empty folder", {{"RMD Private/Empty", {}}}, 550, {}},
        {"RNFR/RNTO of a file", {{"RNFR IMG_0001.JPG", {}}, {"RNTO .IMG_0001.JPG", {}}}, 550, {}},
        {"RNFR/RNTO hiding a folder", {{"RNFR Private", {}}, {"RNTO .Private", {}}}, 550, {}},
        {"APPE", {{"APPE IMG_0001.JPG", " APPENDED"}}, 550, {}},
        {"REST+STOR", {{"REST 4", {}}, {"STOR IMG_0001.JPG", "OVERWRITTEN"}}, 550, {}},
        {"REST 0+STOR (a STOR): kept beside it",
         {{"REST 0", {}}, {"STOR Private/tax-2026.pdf", "OVERWRITTEN"}},
         226,
         {{"Private/tax-2026_1.pdf", "OVERWRITTEN"}}},
        {"STOR onto its name: kept beside it",
         {{"STOR IMG_0001.JPG", picture}},
         226,
         {{"IMG_0001_1.JPG", described(picture)}}},
    };
    std::printf("\n%-40s %s\n", "what the peer tried", "reply");
    auto expected = before;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        RawFtp ftp(s.port, "127.0.0.1");
        ASSERT_TRUE(ftp.login());
        const auto last = run_steps(ftp, "127.0.0.1", c.steps);
        EXPECT_EQ(last.reply.code, c.reply) << last.reply.text;
        EXPECT_EQ(last.data, "");
        for (const auto& [name, bytes] : c.made) expected[name] = bytes;
        EXPECT_EQ(tree_below(root), expected);
        std::printf("%-40s %d\n", c.what, last.reply.code);
    }
    // Listings still show the folder as it is (cameras look before they send).
    RawFtp ftp(s.port, "127.0.0.1");
    ASSERT_TRUE(ftp.login());
    EXPECT_EQ(ftp.cmd("SIZE IMG_0001.JPG").code, 213);
    EXPECT_NE(ftp.transfer("NLST").data.find("IMG_0001.JPG"), std::string::npos);
    std::printf("what was there before: %zu attempts, nothing read, changed or removed\n", cases.size());
}

// Names that would run a program on the photographer's computer, and names
// with invisible characters, are refused with 553 before the disk is touched,
// at any level of the path, for uploads, new folders and renames; each camera
// is told once, with the name as its bytes are.
TEST(UploadOnly, NamesThatRunProgramsOrHideCharactersAreRefusedAndToldOnce) {
    TempDir dir;
    const fs::path root = dir.path() / "root";
    Service s(root, dir.path() / "data", dir.path() / "home");
    s.start();
    {  // a temporary name of the cameras' own, to rename from
        RawFtp ftp(s.port, "127.0.0.1");
        ASSERT_TRUE(ftp.login());
        ASSERT_EQ(ftp.transfer("STOR upload.tmp", std::string("X")).reply.code, 226);
    }
    const std::string rlo = "\xE2\x80\xAE";   // U+202E, right-to-left override
    const std::string zwsp = "\xE2\x80\x8B";  // U+200B, zero width space
    const std::string bom = "\xEF\xBB\xBF";   // U+FEFF
    struct Case {
        std::string name;
        std::vector<Step> steps;
        std::string shown;  // the refused name (of the file or a folder) as the receive log shows it
    };
    auto stor = [](const std::string& name) { return std::vector<Step>{{"STOR " + name, "MZ"}}; };
    const std::vector<Case> cases = {
        {"setup.exe", stor("setup.exe"), "setup.exe"},
        {"Invoice.lnk", stor("Invoice.lnk"), "Invoice.lnk"},
        {"run.bat", stor("run.bat"), "run.bat"},
        {"autorun.inf", stor("autorun.inf"), "autorun.inf"},
        {"AUTORUN.INF", stor("AUTORUN.INF"), "AUTORUN.INF"},
        {"Photo.SCR", stor("Photo.SCR"), "Photo.SCR"},
        {"open.url", stor("open.url"), "open.url"},
        {"x.ps1", stor("x.ps1"), "x.ps1"},
        {"x.vbs", stor("x.vbs"), "x.vbs"},
        {"x.js", stor("x.js"), "x.js"},
        {"x.msi", stor("x.msi"), "x.msi"},
        {"x.desktop", stor("x.desktop"), "x.desktop"},
        {"x.sh", stor("x.sh"), "x.sh"},
        {"x.hta", stor("x.hta"), "x.hta"},
        {"x.jar", stor("x.jar"), "x.jar"},
        {"x.reg", stor("x.reg"), "x.reg"},
        {"x.cpl", stor("x.cpl"), "x.cpl"},
        {"a trailing dot", stor("run.bat."), "run.bat."},
        {"a trailing space", stor("run.cmd "), "run.cmd"},
        {"shown as IMG_0001exe.jpg", stor("IMG_0001" + rlo + "gpj.exe"), "IMG_0001<U+202E>gpj.exe"},
        {"a picture's name turned around", stor("IMG_0002" + rlo + ".JPG"), "IMG_0002<U+202E>.JPG"},
        {"a zero width space", stor("IMG" + zwsp + "_0003.JPG"), "IMG<U+200B>_0003.JPG"},
        {"a byte order mark", stor(bom + "IMG_0004.JPG"), "<U+FEFF>IMG_0004.JPG"},
        {"in a folder named like a program", stor("Tools.app/IMG_0005.JPG"), "Tools.app"},
        {"in a folder with a hidden character", stor("DCIM" + rlo + "/IMG_0006.JPG"), "DCIM<U+202E>"},
        {"MKD of a program's name", {{"MKD Photos.app", {}}}, "Photos.app"},
        {"MKD with a hidden character", {{"MKD 100" + rlo + "CANON", {}}}, "100<U+202E>CANON"},
        {"RNTO a program's name", {{"RNFR upload.tmp", {}}, {"RNTO upload.exe", {}}}, "upload.exe"},
        {"RNTO a hidden character",
         {{"RNFR upload.tmp", {}}, {"RNTO IMG" + rlo + "gpj.exe", {}}},
         "IMG<U+202E>gpj.exe"},
    };
    std::printf("\n%-36s %-5s %s\n", "name", "reply", "receive log");
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        SCOPED_TRACE(c.name);
        const std::string address = "127.0.0." + std::to_string(10 + i);
        RawFtp ftp(s.port, address.c_str());
        ASSERT_TRUE(ftp.login());
        const auto last = run_steps(ftp, address.c_str(), c.steps);
        EXPECT_EQ(last.reply.code, 553) << last.reply.text;
        EXPECT_EQ(tree_below(root), (std::map<std::string, std::string>{{"upload.tmp", "X"}}));
        const auto told = s.wait_problems_from(address);
        ASSERT_EQ(told.size(), 1u);
        const std::string message = told[0].value("message", "");
        EXPECT_NE(message.find(address), std::string::npos) << message;
        EXPECT_NE(message.find("写真と動画だけを送る"), std::string::npos) << message;
        EXPECT_NE(message.find(c.shown), std::string::npos) << message;
        // Nothing of the log turns around or hides.
        EXPECT_EQ(message.find(rlo), std::string::npos) << message;
        EXPECT_EQ(told[0].dump().find(rlo), std::string::npos) << told[0].dump();
        std::printf("%-36s %-5d %s\n", c.name.c_str(), last.reply.code, "told once");
    }
    // The same camera again within the minute adds nothing; another camera is told.
    {
        RawFtp again(s.port, "127.0.0.10");
        ASSERT_TRUE(again.login());
        EXPECT_EQ(transfer_from(again, "127.0.0.10", "STOR again.exe", "MZ").reply.code, 553);
        RawFtp other(s.port, "127.0.0.250");
        ASSERT_TRUE(other.login());
        EXPECT_EQ(transfer_from(other, "127.0.0.250", "STOR other.exe", "MZ").reply.code, 553);
    }
    s.wait_problems_from("127.0.0.250");
    EXPECT_EQ(s.problems_from("127.0.0.10").size(), 1u);
    // A camera's pictures still arrive, from a real client.
    const fs::path picture = samples_dir() / "jpeg/fullsize/exif_sony-alpha-6000.jpg";
    const auto camera = run_process(
        {"/usr/bin/python3", (fs::path(NORVELLE_SOURCE_DIR_DEFAULT) / "tests/support/camera.py").string(),
         "127.0.0.1", std::to_string(s.port), "cam", "pw", "mkd:DCIM",
         "stor:" + picture.string() + ":DCIM/IMG_0007.JPG"},
        60s);
    EXPECT_EQ(camera.output.find("ERROR"), std::string::npos) << camera.output;
    EXPECT_EQ(read_file(root / "DCIM" / "IMG_0007.JPG"), read_file(picture));
    std::printf("names refused: %zu, each told once, nothing written\n", cases.size());
}

namespace {

// A small file system of its own for the destination: a tmpfs in a mount
// namespace of this test process (the host it starts inherits it), so the
// disk fills for real without touching the machine's. Needs the right to
// make one (root, or CAP_SYS_ADMIN); `why_not` says what failed.
struct SmallVolume {
    explicit SmallVolume(const fs::path& at, const char* size) : path(at) {
        fs::create_directories(at);
        if (::unshare(CLONE_NEWNS) != 0) {
            why_not = std::string("unshare: ") + std::strerror(errno);
            return;
        }
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            why_not = std::string("private mounts: ") + std::strerror(errno);
            return;
        }
        const std::string options = std::string("size=") + size;
        if (::mount("tmpfs", at.c_str(), "tmpfs", 0, options.c_str()) != 0) {
            why_not = std::string("tmpfs: ") + std::strerror(errno);
            return;
        }
        mounted = true;
    }
    ~SmallVolume() {
        if (mounted) ::umount2(path.c_str(), MNT_DETACH);
    }
    std::uint64_t available() const {
        struct statvfs st {};
        ::statvfs(path.c_str(), &st);
        return std::uint64_t{st.f_bavail} * st.f_frsize;
    }
    std::uint64_t capacity() const {
        struct statvfs st {};
        ::statvfs(path.c_str(), &st);
        return std::uint64_t{st.f_blocks} * st.f_frsize;
    }
    fs::path path;
    bool mounted = false;
    std::string why_not;
};

}  // namespace

// One peer sends far more than the volume holds: its upload is cut off with
// 452 where the reserve begins, the camera is told once, the next upload is
// refused before it starts, and the program's own files still find room.
TEST(UploadOnly, AnUploadStopsAtTheReserveAndTheProgramKeepsItsRoom) {
    TempDir dir;
    SmallVolume volume(dir.path() / "volume", "64m");
    if (!volume.mounted) GTEST_SKIP() << "no file system of its own can be made here: " << volume.why_not;
    // The destination and the program's data folder (history, settings) share the volume.
    const fs::path root = volume.path / "root";
    Service s(root, volume.path / "data", dir.path() / "home");
    s.start();
    // A volume under 10 GiB keeps a tenth of itself free.
    const std::uint64_t reserve = volume.capacity() / 10;

    std::uint64_t sent = 0;
    FtpReply cut;
    {
        RawFtp junk(s.port, "127.0.0.2");
        ASSERT_TRUE(junk.login());
        auto port = junk.pasv();
        ASSERT_TRUE(port);
        const int data = tcp_connect(*port, "127.0.0.2");
        ASSERT_EQ(junk.cmd("STOR junk.bin").code, 150);
        // Far more than fits; the service cuts it off and closes the data connection.
        const std::string chunk(1 << 20, 'j');
        while (sent < (256ull << 20) && send_all(data, chunk)) sent += chunk.size();
        ::close(data);
        cut = junk.reply(30s);
    }
    EXPECT_EQ(cut.code, 452) << cut.text;
    // The program's log lines and history, written after the cut, use the
    // reserve as it is meant: a few kilobytes of it.
    const std::uint64_t mine = 256 << 10;
    const std::uint64_t left = volume.available();
    EXPECT_GE(left, reserve - mine) << "free after the junk upload: " << left;
    EXPECT_LT(fs::file_size(root / "junk.bin"), volume.capacity());

    // The next upload, a camera's picture, is refused at once and nothing of it is kept.
    RawFtp camera(s.port, "127.0.0.1");
    ASSERT_TRUE(camera.login());
    const auto refused = camera.transfer("STOR IMG_0001.JPG", a_picture());
    EXPECT_EQ(refused.reply.code, 452) << refused.reply.text;
    EXPECT_GE(volume.available(), reserve - mine);

    // Each camera hears of it once, in the receive log.
    for (const char* address : {"127.0.0.2", "127.0.0.1"}) {
        const auto told = s.wait_problems_from(address);
        ASSERT_EQ(told.size(), 1u) << address;
        EXPECT_NE(told[0].value("message", "").find("空き容量が足りません"), std::string::npos)
            << told[0].dump();
    }

    // The program's own writes do not look at the reserve: settings are saved.
    s.ok("stop_server");
    s.ok("set_port", {{"port", s.port + 1}});
    const bool saved = read_file(volume.path / "data" / "jp.quorlis.norvelle" / "settings.json")
                           .find(std::to_string(s.port + 1)) != std::string::npos;
    EXPECT_TRUE(saved);
    std::printf(
        "\ndisk reserve: a %llu MiB volume, %llu MiB sent by one peer, cut off with %d; %llu KiB free "
        "after it (reserve %llu KiB); the next picture refused with %d; settings %s\n",
        static_cast<unsigned long long>(volume.capacity() >> 20), static_cast<unsigned long long>(sent >> 20),
        cut.code, static_cast<unsigned long long>(left >> 10), static_cast<unsigned long long>(reserve >> 10),
        refused.reply.code, saved ? "saved" : "NOT saved");
}
