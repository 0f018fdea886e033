// Bad input against the program's own files and the page's commands, on the
// real headless host with its real FTP service and curl as the camera: a
// folder swapped for a program of its name after its picture was logged, a
// link planted as the log file, damaged FTPS certificates, a destination that
// would serve a whole disk or the home folder, and the default destination.
// Each test prints what it tried and how the program answered.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <functional>

#include "support/eventually.hpp"
#include "support/expect_ok.hpp"
#include "support/headless.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

using namespace norvelle::test;
namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

namespace {

const std::string kRootRefused =
    "ドライブやファイルシステムのいちばん上のフォルダは保存先にできません。中にフォルダを作って選んでください"
    ": ";
const std::string kHomeRefused =
    "ホームフォルダそのものは保存先にできません。中にフォルダを作って選んでください: ";

std::string error_of(const json& answer) {
    return answer.value("error", std::string());
}

// A host on folders of its own: data, home (with its Pictures folder) and the
// settings file the test may write before the start.
struct Program {
    explicit Program(TempDir& dir, HeadlessHost::Env extra = {}) {
        fs::create_directories(dir / "home" / "Pictures");
        HeadlessHost::Env env = {{"XDG_DATA_HOME", (dir / "data").string()},
                                 {"HOME", (dir / "home").string()},
                                 {"XDG_CONFIG_HOME", (dir / "config").string()},
                                 {"DISPLAY", ""}};
        for (auto& [k, v] : extra) env[k] = v;
        host = std::make_unique<HeadlessHost>(env);
    }
    json ok(const std::string& command, json args = json::object()) {
        return expect_ok(*host, command, std::move(args), 60s);
    }
    std::unique_ptr<HeadlessHost> host;
};

fs::path data_of(const fs::path& dir) {
    return dir / "data" / "jp.quorlis.norvelle";
}

// A real JPEG a camera could send, made once per test.
fs::path picture(const fs::path& dir) {
    const fs::path out = dir / "camera" / "IMG_0001.JPG";
    fs::create_directories(out.parent_path());
    auto made =
        run_process({"convert", "-size", "640x480", "gradient:navy-gold", "-quality", "85", out.string()});
    EXPECT_EQ(made.exit_code, 0) << made.output;
    return out;
}

// curl as the camera: the picture to `path`, folders made on the way.
ProcessResult upload(unsigned short port, const fs::path& file, const std::string& path) {
    return run_process({"curl", "-sS", "--ftp-create-dirs", "-T", file.string(),
                        "ftp://127.0.0.1:" + std::to_string(port) + "/" + path});
}

// The receive entry of the n-th upload (1 for the first), once it is logged.
json nth_receive(HeadlessHost& host, std::size_t n) {
    EXPECT_TRUE(eventually([&] { return host.payloads("transfer-log-added").size() >= n; }, 60s))
        << host.stderr_text().substr(0, 4000);
    const auto entries = host.payloads("transfer-log-added");
    return entries.size() >= n ? entries[n - 1] : json();
}

}  // namespace

// A camera makes a folder, uploads a picture into it and waits for its log
// row; then a file takes the folder's name (on Windows, where a name like
// Holiday.bat would be a program the system's opener runs: the service itself
// no longer stores such names, but the folder may change by other hands) or a
// link takes its place. The folder of the row is opened only while it is a
// folder below the destination.
TEST(BadInputApp, APictureFolderSwappedForAProgramOrALinkIsNotOpened) {
    TempDir dir;
    const fs::path dest = dir / "dest";
    const fs::path outside = dir / "outside";
    fs::create_directories(outside);
    Program p(dir);
    const unsigned short port = free_port();
    p.ok("set_port", {{"port", port}});
    p.ok("set_dest_folder", {{"folder", dest.string()}});
    p.ok("start_server");
    const fs::path jpeg = picture(dir.path());

    const struct {
        const char* folder;
        std::function<void(const fs::path&)> swap;
        std::string refusal;
    } cases[] = {
        {"Holiday",
         [](const fs::path& f) {
             fs::remove_all(f);
             write_file(f, "@echo off\r\nstart calc.exe\r\n");
         },
         "この写真のフォルダはフォルダではなくなっているため開きません: "},
        {"Trip",
         [&](const fs::path& f) {
             fs::remove_all(f);
             fs::create_directory_symlink(outside, f);
         },
         "この写真のフォルダはリンクに置き換えられているため開きません: "},
    };
    std::printf("%-12s %-40s %s\n", "folder", "before the swap", "after the swap");
    std::size_t n = 0;
    for (const auto& c : cases) {
        const auto sent = upload(port, jpeg, std::string(c.folder) + "/IMG_0001.JPG");
        ASSERT_EQ(sent.exit_code, 0) << sent.output;
        const json entry = nth_receive(*p.host, ++n);
        ASSERT_TRUE(entry.contains("thumbnail_id") && entry["thumbnail_id"].is_number()) << entry.dump();
        const json id = {{"thumbnail_id", entry["thumbnail_id"]}};
        const fs::path folder = dest / c.folder;

        const json before = p.host->call("open_picture_folder", id);
        EXPECT_EQ(before.value("ok", json())["folder"], folder.string()) << before.dump();
        c.swap(folder);
        const json after = p.host->call("open_picture_folder", id);
        std::printf("%-12s %-40s %s\n", c.folder, before.dump().substr(0, 40).c_str(), after.dump().c_str());
        EXPECT_FALSE(after.contains("ok")) << c.folder << ": " << after.dump();
        EXPECT_EQ(error_of(after), c.refusal + folder.string()) << c.folder;
    }
    EXPECT_TRUE(p.host->call("get_status").contains("ok"));
}

// A link (or a pipe) where the log file goes is never written through; the
// program runs on without its file and says so once on standard error.
TEST(BadInputApp, ALinkPlantedAsTheLogFileIsNotWrittenThrough) {
    const struct {
        const char* situation;
        std::function<void(const fs::path& log, const fs::path& target)> plant;
        bool target_exists;
    } cases[] = {
        {"a link to a file of the user's",
         [](const fs::path& log, const fs::path& target) {
             write_file(target, "the user's own file\n");
             fs::create_symlink(target, log);
         },
         true},
        {"a link to a name not there yet",
         [](const fs::path& log, const fs::path& target) { fs::create_symlink(target, log); }, false},
        {"a pipe", [](const fs::path& log, const fs::path&) { ASSERT_EQ(::mkfifo(log.c_str(), 0600), 0); },
         false},
    };
    std::printf("%-32s %-10s %s\n", "planted", "answers", "said on stderr");
    for (const auto& c : cases) {
        TempDir dir;
        const fs::path log = data_of(dir.path()) / "logs" / "norvelle.log";
        const fs::path target = dir / "target.txt";
        fs::create_directories(log.parent_path());
        c.plant(log, target);
        Program p(dir, {{"NORVELLE_LOG", "trace"}});
        const json status = p.host->call("get_status");
        const json saved = p.host->call("set_port", {{"port", 3021}});
        p.host->close_input();
        EXPECT_EQ(p.host->wait_exit(30s), 0) << c.situation;
        const std::string said = p.host->stderr_text();
        std::size_t times = 0;
        for (auto at = said.find("not a regular file"); at != std::string::npos;
             at = said.find("not a regular file", at + 1))
            ++times;
        std::printf("%-32s %-10s %zu\n", c.situation, status.contains("ok") ? "yes" : "NO", times);
        EXPECT_TRUE(status.contains("ok")) << c.situation << status.dump();
        EXPECT_TRUE(saved.contains("ok")) << c.situation << saved.dump();
        EXPECT_EQ(times, 1u) << c.situation << ": " << said.substr(0, 3000);
        if (c.target_exists)
            EXPECT_EQ(read_file(target), "the user's own file\n") << c.situation;
        else
            EXPECT_FALSE(fs::exists(target)) << c.situation;
        struct stat st {};
        ASSERT_EQ(::lstat(log.c_str(), &st), 0) << c.situation;
        EXPECT_FALSE(S_ISREG(st.st_mode)) << c.situation << ": what was planted stays as it was";
    }
}

// A damaged certificate file found by a start is replaced, and the page hears
// of it with the fingerprint it then shows: cameras meet a certificate they
// never trusted, and the photographer must know why.
TEST(BadInputApp, ADamagedCertificateIsReplacedAndThePageHearsTheNewFingerprint) {
    TempDir dir;
    Program p(dir);
    const unsigned short port = free_port();
    p.ok("set_port", {{"port", port}});
    p.ok("set_dest_folder", {{"folder", (dir / "dest").string()}});
    p.ok("set_ftps_mode", {{"mode", "allowed"}});
    p.ok("start_server");
    std::string shown = p.ok("get_status")["certificate_fingerprint"];
    p.ok("stop_server");
    EXPECT_TRUE(p.host->payloads("ftps-certificate-replaced").empty()) << "the first root is no replacement";

    const struct {
        const char* file;
        std::string bytes;
        bool root_replaced;
    } cases[] = {
        {"ftps-root.pem", "-----BEGIN PRIVATE KEY-----\ncut off by a crash", true},
        {"ftps-server-rsa.pem", std::string(300, '\0'), false},
        {"ftps-server-ecdsa.pem", "", false},
    };
    std::printf("%-24s %-8s %s\n", "damaged", "event", "fingerprint");
    std::size_t heard = 0;
    for (const auto& c : cases) {
        write_file(data_of(dir.path()) / c.file, c.bytes);
        p.ok("start_server");
        const bool told =
            eventually([&] { return p.host->payloads("ftps-certificate-replaced").size() > heard; });
        const std::string now = p.ok("get_status")["certificate_fingerprint"];
        std::printf("%-24s %-8s %s\n", c.file, told ? "yes" : "NONE", now.c_str());
        EXPECT_TRUE(told) << c.file;
        if (told) {
            const json event = p.host->payloads("ftps-certificate-replaced")[heard++];
            EXPECT_EQ(event, (json{{"fingerprint", now}, {"root_replaced", c.root_replaced}})) << c.file;
        }
        if (c.root_replaced)
            EXPECT_NE(now, shown) << c.file;
        else
            EXPECT_EQ(now, shown) << c.file;
        shown = now;
        p.ok("stop_server");
    }
    // A start with nothing damaged says nothing.
    p.ok("start_server");
    EXPECT_EQ(p.host->payloads("ftps-certificate-replaced").size(), heard);
}

// A destination is what every camera that logs in can list and read: a
// settings file naming the top of the disk or the home folder must not
// serve it. Refused when chosen, and at the start, with the reason.
TEST(BadInputApp, ADestinationThatWouldServeTheWholeDiskOrTheHomeFolderIsRefused) {
    std::printf("%-14s %s\n", "destination", "start_server answered");
    for (const char* which : {"/", "home", "home/"}) {
        TempDir dir;
        const std::string home = (dir / "home").string();
        const std::string dest = which[0] == '/'                ? std::string(which)
                                 : which == std::string("home") ? home
                                                                : home + "/";
        const std::string reason = (which[0] == '/' ? kRootRefused : kHomeRefused) + dest;
        const unsigned short port = free_port();
        write_file(data_of(dir.path()) / "settings.json",
                   json({{"dest_folder", dest}, {"port", port}}).dump());
        write_file(dir / "home" / ".ssh" / "id_ed25519", "PRIVATE");
        Program p(dir);
        EXPECT_EQ(error_of(p.host->call("set_dest_folder", {{"folder", dest}})), reason) << which;
        const json started = p.host->call("start_server", json::object(), 60s);
        std::printf("%-14s %s\n", which, started.dump().c_str());
        EXPECT_EQ(error_of(started), "サーバー起動失敗: " + reason) << which;
        EXPECT_EQ(p.ok("get_status")["server_status"], "stopped") << which;
        // Nothing listens: a camera cannot read the home folder's keys.
        const auto read = run_process({"curl", "-sS", "--max-time", "10",
                                       "ftp://127.0.0.1:" + std::to_string(port) + "/.ssh/id_ed25519"});
        EXPECT_NE(read.exit_code, 0) << which << ": " << read.output;
        EXPECT_EQ(read.output.find("PRIVATE"), std::string::npos) << which;
    }
}

// Until the user picks one, pictures go to a folder of the program's own in
// Pictures, made by the first start; a destination a settings file already
// names, the Pictures folder itself among them, stays as it is.
TEST(BadInputApp, TheDefaultDestinationIsAFolderOfItsOwnInsidePictures) {
    std::printf("%-22s %s\n", "settings", "the picture landed in");
    for (const bool stored : {false, true}) {
        TempDir dir;
        const fs::path pictures = dir / "home" / "Pictures";
        const fs::path expected = stored ? pictures : pictures / "Norvelle";
        if (stored)
            write_file(data_of(dir.path()) / "settings.json",
                       json({{"dest_folder", pictures.string()}}).dump());
        Program p(dir);
        EXPECT_EQ(p.ok("get_status")["dest_folder"], expected.string());
        const unsigned short port = free_port();
        p.ok("set_port", {{"port", port}});
        p.ok("start_server");
        const auto sent = upload(port, picture(dir.path()), "IMG_0001.JPG");
        ASSERT_EQ(sent.exit_code, 0) << sent.output;
        nth_receive(*p.host, 1);
        std::printf("%-22s %s\n", stored ? "names Pictures" : "none",
                    fs::exists(pictures / "Norvelle" / "IMG_0001.JPG") ? "Pictures/Norvelle" : "Pictures");
        EXPECT_TRUE(fs::exists(expected / "IMG_0001.JPG")) << stored;
        EXPECT_EQ(fs::exists(pictures / "Norvelle"), !stored);
    }
}
