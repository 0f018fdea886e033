// The FTP receive service through the headless host, with Python's ftplib and
// curl as cameras: start and stop, logins, refusals, and what every completed
// upload leaves in the transfer history.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <future>
#include <optional>

#include "base/error_advice.hpp"
#include "support/eventually.hpp"
#include "support/expect_ok.hpp"
#include "support/headless.hpp"
#include "support/history_records.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

using namespace norvelle::test;
namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

namespace {

// The root comes from a compile-time macro; camera() appends the path of its Python script to it.
fs::path source_dir() {
    return NORVELLE_SOURCE_DIR_DEFAULT;
}

class FtpService : public ::testing::Test {
  protected:
    void SetUp() override {
        fs::create_directories(dest());
        start_host();
        port = free_port();
        ok("set_port", {{"port", port}});
        ok("set_dest_folder", {{"folder", host_path(dest())}});
        write_file(dir / "picture.jpg", std::string(200'000, 'p'));
    }

    void start_host() {
        host = std::make_unique<HeadlessHost>(HeadlessHost::Env{
            {"XDG_DATA_HOME", (dir / "data").string()}, {"HOME", (dir / "home").string()}, {"DISPLAY", ""}});
    }
    fs::path dest() const { return dir / "home" / "Pictures"; }
    // Every name in the destination folder, hidden ones included.
    std::vector<std::string> dest_files() const {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(dest())) names.push_back(e.path().filename());
        std::sort(names.begin(), names.end());
        return names;
    }
    // The file of earlier versions, which a start carries over into the database.
    fs::path history_file() const { return dir / "data" / "jp.quorlis.norvelle" / "transfer-history.json"; }
    json history() const { return read_history(dir / "data" / "jp.quorlis.norvelle"); }

    json ok(const std::string& command, json args = json::object()) {
        return expect_ok(*host, command, std::move(args));
    }
    // The counterpart of ok(): expects the command to be refused and returns the text of the
    // refusal. If the command succeeds, a failure is recorded and an empty string comes back, so
    // the test goes on and the caller's comparison fails as well.
    std::string error(const std::string& command, json args = json::object()) {
        auto answer = host->call(command, std::move(args));
        EXPECT_TRUE(answer.contains("error")) << command << ": " << answer.dump();
        return answer.value("error", std::string());
    }
    // Runs the Python client to its end and returns its output, in which the tests look for reply
    // codes such as 226 or 530. Steps are text like "stor:local:remote"; with no steps the client
    // just logs in.
    ProcessResult camera(const std::string& user, const std::string& password,
                         std::vector<std::string> steps) {
        std::vector<std::string> argv = {"/usr/bin/python3",
                                         (source_dir() / "tests/support/camera.py").string(),
                                         "127.0.0.1",
                                         std::to_string(port),
                                         user,
                                         password};
        argv.insert(argv.end(), steps.begin(), steps.end());
        return run_process(argv);
    }
    // Collects the status changes in the order they came since this host process started, so a
    // comparison with a full list also catches a change too many.
    std::vector<std::string> statuses() {
        std::vector<std::string> out;
        for (const auto& e : host->events())
            if (e["event"] == "server-status-changed") out.push_back(e["payload"]);
        return out;
    }

    // Declared before the host because members are destroyed in reverse order: the host goes
    // first, then the folder it works in.
    TempDir dir;
    std::unique_ptr<HeadlessHost> host;
    unsigned short port = 0;
};

}  // namespace

// Two uploads of the same bytes, one under a picture name and one as notes.txt, show that the name
// decides whether a record is made.
TEST_F(FtpService, CameraUploadIsStoredInPlaceAndRecordedUnderItsFullPath) {
    ok("start_server");
    EXPECT_EQ(ok("get_status")["server_status"], "running");
    auto run = camera("anyone", "anything",
                      {"mkd:DCIM", "cwd:DCIM", "stor:" + (dir / "picture.jpg").string() + ":IMG_0001.JPG",
                       "stor:" + (dir / "picture.jpg").string() + ":notes.txt"});
    EXPECT_NE(run.output.find("greeting 220 Norvelle FTP Server Ready"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("IMG_0001.JPG 226"), std::string::npos) << run.output;
    const fs::path stored = dest() / "DCIM" / "IMG_0001.JPG";
    EXPECT_EQ(read_file(stored), read_file(dir / "picture.jpg"));

    // Acknowledged means recorded: the record is there as soon as the client saw 226.
    const json h = history();
    // This must end the test on failure: h is const, and operator[] on a const json requires the
    // key to exist.
    ASSERT_TRUE(h.contains(host_path(stored))) << h.dump();
    EXPECT_EQ(h[host_path(stored)]["ftp_confirmed"], true);
    // "processed" is not checked here: with forwarding off the processing task
    // may finish the picture before this read, or after it.
    EXPECT_EQ(h[host_path(stored)]["version"]["size"], 200'000);
    EXPECT_FALSE(h.contains(host_path(dest() / "DCIM" / "notes.txt")));  // not a picture

    ok("stop_server");
    EXPECT_EQ(statuses(), (std::vector<std::string>{"running", "stopped"}));
}

// The file arrives as upload.tmp, which is not a picture name, so the record has to come from the
// rename. A history size of 1 shows that the temporary name left no entry of its own.
TEST_F(FtpService, RenameOntoAPictureNameIsRecorded) {
    ok("start_server");
    auto run =
        camera("cam", "pw",
               {"stor:" + (dir / "picture.jpg").string() + ":upload.tmp", "rename:upload.tmp:IMG_0002.CR3"});
    EXPECT_NE(run.output.find("rename:upload.tmp:IMG_0002.CR3 250"), std::string::npos) << run.output;
    const json h = history();
    EXPECT_TRUE(h.contains(host_path(dest() / "IMG_0002.CR3"))) << h.dump();
    EXPECT_EQ(h.size(), 1u);
    ok("stop_server");
}

// Renamed onto the name of a picture already received, other bytes are kept
// beside it, recorded under their own name before the camera hears 250.
TEST_F(FtpService, RenameOntoAConfirmedPictureKeepsBoth) {
    write_file(dir / "other.jpg", std::string(150'000, 'o'));
    ok("start_server");
    auto run =
        camera("cam", "pw",
               {"stor:" + (dir / "picture.jpg").string() + ":IMG_0005.JPG",
                "stor:" + (dir / "other.jpg").string() + ":upload.tmp", "rename:upload.tmp:IMG_0005.JPG"});
    EXPECT_NE(run.output.find("rename:upload.tmp:IMG_0005.JPG 250"), std::string::npos) << run.output;
    EXPECT_EQ(dest_files(), (std::vector<std::string>{"IMG_0005.JPG", "IMG_0005_1.JPG"}));
    EXPECT_EQ(read_file(dest() / "IMG_0005.JPG"), read_file(dir / "picture.jpg"));
    EXPECT_EQ(read_file(dest() / "IMG_0005_1.JPG"), read_file(dir / "other.jpg"));
    const json h = history();
    EXPECT_EQ(h.size(), 2u) << h.dump();
    EXPECT_EQ(h[host_path(dest() / "IMG_0005_1.JPG")]["ftp_confirmed"], true) << h.dump();
    ok("stop_server");
}

// An upload onto a received picture's name is written aside; a crash in the
// middle leaves that part, which the next start removes before any camera
// gets in. The picture itself was never touched.
TEST_F(FtpService, WhatACrashLeftAsideIsGoneAtTheNextStart) {
    write_file(dir / "big.jpg", std::string(8 << 20, 'b'));
    ok("start_server");
    ASSERT_NE(
        camera("c", "p", {"stor:" + (dir / "picture.jpg").string() + ":IMG_0006.JPG"}).output.find("226"),
        std::string::npos);
    auto upload = std::async(std::launch::async, [&] {
        return camera("c", "p", {"slowstor:" + (dir / "big.jpg").string() + ":IMG_0006.JPG:0.02"});
    });
    auto aside_part = [&]() -> std::optional<fs::path> {
        for (const auto& e : fs::directory_iterator(dest()))
            if (e.path().filename().string().rfind(".norvelle-", 0) == 0 && fs::file_size(e.path()) > 0)
                return e.path();
        return std::nullopt;
    };
    std::optional<fs::path> part;
    eventually([&] { return (part = aside_part()).has_value(); });
    ASSERT_TRUE(part.has_value()) << "no upload written aside";
    ::kill(host->pid(), SIGKILL);  // no stop, no clean-up: the process just ends
    upload.get();
    host.reset();
    EXPECT_TRUE(fs::exists(*part));
    EXPECT_EQ(read_file(dest() / "IMG_0006.JPG"), read_file(dir / "picture.jpg"));

    start_host();
    ok("start_server");
    EXPECT_EQ(dest_files(), (std::vector<std::string>{"IMG_0006.JPG"}));
    EXPECT_EQ(read_file(dest() / "IMG_0006.JPG"), read_file(dir / "picture.jpg"));
    ok("stop_server");
}

TEST_F(FtpService, LoginIsRequiredOnlyWhenBothUserNameAndPasswordAreSet) {
    struct Case {
        const char* set_user;
        const char* set_password;
        const char* user;
        const char* password;
        bool accepted;
    } cases[] = {
        {"", "", "anyone", "anything", true},
        {"cam", "", "other", "", true},  // a user name alone opens nothing
        {"", "secret", "x", "y", true},  // and a password alone neither
        {"cam", "secret", "cam", "secret", true},
        {"cam", "secret", "CAM", "secret", false},  // the user name is case-sensitive
        {"cam", "secret", "cam", "Secret", false},
        {"cam", "secret", "cam", "", false},
    };
    for (const auto& c : cases) {
        // Credentials are refused while the service runs, so each case sets them first and goes
        // through a full start and stop.
        ok("set_credentials", {{"username", c.set_user}, {"password", c.set_password}});
        ok("start_server");
        auto run = camera(c.user, c.password, {});
        if (c.accepted)
            EXPECT_NE(run.output.find("login 230"), std::string::npos)
                << c.user << "/" << c.password << run.output;
        else
            EXPECT_NE(run.output.find("login ERROR 530 Authentication failed"), std::string::npos)
                << c.user << "/" << c.password << run.output;
        ok("stop_server");
    }
}

TEST_F(FtpService, PortInUseIsAStartFailureUntilStop) {
    const int blocker = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    addr.sin_port = htons(port);
    ASSERT_EQ(::bind(blocker, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::listen(blocker, 1);

    // What to do first, then the system's words: the frame stays, the
    // explanation goes inside it.
    const std::string refused = error("start_server");
    const std::string why =
        "サーバー起動失敗: " + std::string(norvelle::advice_for(norvelle::KnownFailure::PortInUse)) +
        "（ポート " + std::to_string(port) + " は使用できません: ";
    if (host_is_windows())
        EXPECT_EQ(refused.rfind(why, 0), 0u) << refused;  // the detail is the system's text
    else
        EXPECT_EQ(refused, why + "Address already in use）");
    EXPECT_EQ(ok("get_status")["server_status"], "error");
    EXPECT_EQ(error("start_server"), "受信サービスは既に起動中です");
    // Only the port may change in this state, not the mode.
    EXPECT_EQ(error("set_mode", {{"mode", "hot_folder_mode"}}),
              "受信サービスを停止してからモードを変更してください");
    ::close(blocker);
    ok("set_port", {{"port", port}});
    ok("stop_server");
    ok("start_server");
    ok("stop_server");
    EXPECT_EQ(statuses(), (std::vector<std::string>{"error", "stopped", "running", "stopped"}));
}

TEST_F(FtpService, MissingDestinationFolderIsAStartFailure) {
    // Removed after the setting was accepted, so the stored folder no longer exists. The start
    // reports this as an error instead of creating the folder again.
    fs::remove_all(dest());
    EXPECT_EQ(error("start_server"), "サーバー起動失敗: No such file or directory");
    EXPECT_EQ(ok("get_status")["server_status"], "error");
    ok("stop_server");
    EXPECT_EQ(ok("get_status")["server_status"], "stopped");
}

TEST_F(FtpService, DamagedHistoryRefusesTheStartAndIsLeftAlone) {
    // Cut off in the middle of an object, so it cannot be parsed as JSON.
    write_file(history_file(), "{\"broken\": ");
    EXPECT_EQ(error("start_server"), "転送履歴が破損しています。履歴を保護するため起動を中止しました");
    // Unlike a port in use, this refusal leaves the status at stopped and sends no status event,
    // so no stop_server is needed before another attempt.
    EXPECT_EQ(ok("get_status")["server_status"], "stopped");
    EXPECT_TRUE(statuses().empty());
    EXPECT_EQ(read_file(history_file()), "{\"broken\": ");
}

// A data folder named in Japanese (on Windows the database is opened by its
// UTF-16 name): the history of earlier versions is carried over there, an
// upload is recorded beside it, and both are there after a new start.
TEST(FtpServiceHistory, LivesInADataFolderNamedInJapaneseAndOutlivesARestart) {
    TempDir dir;
    const fs::path data_home = dir / "データ";
    const fs::path data = data_home / "jp.quorlis.norvelle";
    const fs::path dest = dir / "写真";
    fs::create_directories(dest);
    const std::string earlier = host_path(dest / "前回" / "IMG_0001.CR3");
    write_file(data / "transfer-history.json",
               json{{earlier,
                     {{"version", {{"size", 7}, {"modified_secs", 1}, {"modified_nanos", 0}, {"hash", 9}}},
                      {"ftp_confirmed", true},
                      {"receive_logged", true},
                      {"processed", true},
                      {"reservation", nullptr}}}}
                   .dump());
    write_file(dir / "picture.jpg", std::string(200'000, 'p'));
    const HeadlessHost::Env env = {
        {"XDG_DATA_HOME", data_home.string()}, {"HOME", (dir / "home").string()}, {"DISPLAY", ""}};
    const unsigned short port = free_port();
    for (int run = 0; run < 2; ++run) {
        HeadlessHost host(env);
        expect_ok(host, "set_port", {{"port", port}});
        expect_ok(host, "set_dest_folder", {{"folder", host_path(dest)}});
        expect_ok(host, "start_server");
        if (run == 0) {
            auto upload = run_process({"curl", "-sS", "-T", (dir / "picture.jpg").string(),
                                       "ftp://127.0.0.1:" + std::to_string(port) + "/夕焼け.JPG"});
            EXPECT_EQ(upload.exit_code, 0) << upload.output;
        }
        expect_ok(host, "stop_server");
        host.close_input();
        EXPECT_EQ(host.wait_exit(30s), 0);
        const json h = read_history(data);
        EXPECT_EQ(h.size(), 2u) << run << ": " << h.dump();
        EXPECT_EQ(h[earlier]["processed"], true) << run;
        EXPECT_EQ(h[host_path(dest / "夕焼け.JPG")]["ftp_confirmed"], true) << run;
    }
    EXPECT_TRUE(fs::exists(data / "transfer-history.db"));
    EXPECT_TRUE(fs::exists(data / "transfer-history.imported.json"));
    EXPECT_FALSE(fs::exists(data / "transfer-history.json"));
}

TEST_F(FtpService, TwoStartsAtOnceRunOneService) {
    // Both lines are sent before either answer is read, so the second request can reach the host
    // while the first is still being handled.
    host->send_line(R"({"id":"a","command":"start_server"})");
    host->send_line(R"({"id":"b","command":"start_server"})");
    const json a = host->wait_answer("a"), b = host->wait_answer("b");
    // The two bools add up to 1 when exactly one start succeeded. Either may win, so the next
    // check picks whichever answer carries the error.
    EXPECT_EQ(a.contains("ok") + b.contains("ok"), 1) << a.dump() << b.dump();
    EXPECT_EQ((a.contains("error") ? a : b)["error"], "受信サービスは既に起動中です");
    EXPECT_EQ(statuses(), (std::vector<std::string>{"running"}));
    ok("stop_server");
}

TEST_F(FtpService, StopCutsAnUploadOffAndRecordsNothingForIt) {
    // 8 << 20 is 8,388,608 bytes, enough for the slowed upload to be still under way when the stop
    // arrives.
    write_file(dir / "big.cr3", std::string(8 << 20, 'r'));
    ok("start_server");
    // Needs its own thread because camera() returns only when the client has ended, and the stop
    // must happen before that.
    auto upload = std::async(std::launch::async, [&] {
        return camera("cam", "pw", {"slowstor:" + (dir / "big.cr3").string() + ":IMG_0003.CR3:0.02"});
    });
    const fs::path partial = dest() / "IMG_0003.CR3";
    // Waits up to 200 x 20 ms = 4 s for 200,000 bytes to reach the disk, so that the stop falls
    // inside the transfer and not before it.
    for (int i = 0; i < 200 && (!fs::exists(partial) || fs::file_size(partial) < 200'000); ++i)
        std::this_thread::sleep_for(20ms);
    const auto before = std::chrono::steady_clock::now();
    ok("stop_server");
    // A stop must not wait for the upload to finish by itself; the time limit covers cutting the
    // connection and ending the service.
    EXPECT_LT(std::chrono::steady_clock::now() - before, 7s);
    const auto run = upload.get();
    // 426 is the FTP reply for a transfer aborted by a closed connection, so the camera learns
    // that the picture was not taken.
    EXPECT_NE(run.output.find("ERROR 426"), std::string::npos) << run.output;
    ASSERT_TRUE(fs::exists(partial));
    EXPECT_GT(fs::file_size(partial), 0u);
    EXPECT_LT(fs::file_size(partial), std::uintmax_t(8) << 20);  // the part written stays
    // A record would mark the cut-off file as a received picture. Its absence is what tells the
    // part on disk from a complete one.
    EXPECT_FALSE(history().contains(host_path(partial)));
}

// A camera that aborts an upload half-way (ftplib's abort(), urgent data and
// all): nothing is recorded or logged for it, the part stays, and its next
// try of the same name is one picture.
TEST_F(FtpService, AnAbortedUploadIsNeitherRecordedNorLoggedAndTheNextTryIsOnePicture) {
    ok("start_server");
    const std::string picture = (dir / "picture.jpg").string();
    const auto cut = camera("cam", "pw", {"abortstor:" + picture + ":IMG_0005.JPG:100000"});
    EXPECT_NE(cut.output.find("IMG_0005.JPG:100000 426 Connection closed; transfer aborted / 226 "),
              std::string::npos)
        << cut.output;
    const fs::path stored = dest() / "IMG_0005.JPG";
    ASSERT_TRUE(fs::exists(stored));
    EXPECT_EQ(fs::file_size(stored), 100'000u);
    // The engine is done with an upload before its last reply: had it been
    // taken, its record would be there now.
    EXPECT_FALSE(history().contains(host_path(stored))) << history().dump();

    const auto again = camera("cam", "pw", {"stor:" + picture + ":IMG_0005.JPG"});
    EXPECT_NE(again.output.find("IMG_0005.JPG 226"), std::string::npos) << again.output;
    const auto logged = [&] {
        std::vector<json> out;
        for (const auto& p : host->payloads("transfer-log-added"))
            if (p["filename"] == "IMG_0005.JPG") out.push_back(p);
        return out;
    };
    eventually([&] { return !logged().empty(); }, 20s);
    const auto entries = logged();
    ASSERT_EQ(entries.size(), 1u) << json(host->events()).dump();
    EXPECT_EQ(entries[0]["size_bytes"], 200'000);
    EXPECT_EQ(read_file(stored), read_file(dir / "picture.jpg"));
    const json h = history();
    EXPECT_EQ(h.size(), 1u) << h.dump();
    EXPECT_EQ(h[host_path(stored)]["ftp_confirmed"], true);
    EXPECT_EQ(h[host_path(stored)]["version"]["size"], 200'000);
    ok("stop_server");
}

// Stopping is accepted in any order and without a start, and either stop command reports "stopped"
// again even though the status did not change.
TEST_F(FtpService, StopWithNothingRunningSucceeds) {
    ok("stop_server");
    ok("stop_hot_folder");
    EXPECT_EQ(statuses(), (std::vector<std::string>{"stopped", "stopped"}));
}

TEST(FtpServiceCredentials, UnreadablePasswordIsNotAnOpenDoor) {
    // The user name is in the settings; the keyring cannot be reached, so the
    // password is unknown. The service refuses to start instead of running open.
    if (host_is_windows()) GTEST_SKIP() << "the Credential Manager is part of Windows: it is always there";
    // Built without the fixture because the settings file must be in place before the host starts
    // and the environment needs one more variable.
    TempDir dir;
    fs::create_directories(dir / "home" / "Pictures");
    write_file(dir / "data" / "jp.quorlis.norvelle" / "settings.json",
               json{{"ftp_username", "cam"}, {"port", free_port()}}.dump());
    HeadlessHost host({{"XDG_DATA_HOME", (dir / "data").string()},
                       {"HOME", (dir / "home").string()},
                       {"DISPLAY", ""},
                       {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (dir / "no-bus").string()}});
    // The bus address names a socket that was never created, so the lookup of the password fails.
    const json answer = host.call("start_server");
    const std::string message = answer.value("error", std::string());
    // Compares the prefix alone, because the text after it is the reason given by the keyring
    // access.
    EXPECT_EQ(message.rfind("パスワード読み込み失敗: ", 0), 0u) << answer.dump();
    EXPECT_EQ(host.call("get_status")["ok"]["server_status"], "stopped");
}

TEST_F(FtpService, SettingsThatTheRunningServiceUsesAreRefusedWhileItRuns) {
    ok("start_server");
    // The range check comes first, even while the service runs.
    EXPECT_EQ(error("set_port", {{"port", 1023}}), "1024以上のポートを指定してください");
    // 3000 passes the range check, so this refusal comes from the running service.
    EXPECT_EQ(error("set_port", {{"port", 3000}}), "サーバー稼働中はポートを変更できません");
    EXPECT_EQ(error("set_credentials", {{"username", "cam"}, {"password", "pw"}}),
              "サーバー稼働中は認証情報を変更できません");
    EXPECT_EQ(error("set_mode", {{"mode", "hot_folder_mode"}}),
              "受信サービスを停止してからモードを変更してください");
    // The FTP service and the hot folder share one running state: while one is active the other
    // cannot start.
    EXPECT_EQ(error("start_hot_folder"), "受信サービスは既に起動中です");
    ok("set_dest_folder", {{"folder", host_path(dir / "elsewhere")}});  // takes effect at the next start
    ok("stop_server");
    ok("set_port", {{"port", 65535}});
    // 65535 is the highest port number there is. Reading the file shows that the value was also
    // saved, not merely accepted.
    EXPECT_EQ(json::parse(read_file(dir / "data" / "jp.quorlis.norvelle" / "settings.json"))["port"], 65535);
}

TEST_F(FtpService, ClearingTheReceiveLogKeepsCountingIds) {
    ok("start_server");
    ASSERT_NE(camera("c", "p", {"stor:" + (dir / "picture.jpg").string() + ":a.jpg"}).output.find("226"),
              std::string::npos);
    ok("clear_logs");
    ok("clear_forward_logs");
    write_file(dir / "second.jpg", std::string(1000, 's'));
    ASSERT_NE(camera("c", "p", {"stor:" + (dir / "second.jpg").string() + ":b.jpg"}).output.find("226"),
              std::string::npos);
    std::vector<json> logged;
    // Polls for up to 100 x 50 ms = 5 s. The list is rebuilt on each pass because events() returns
    // everything so far, and adding to it would count the first upload twice.
    for (int i = 0; i < 100 && logged.size() < 2; ++i) {
        logged.clear();
        for (const auto& e : host->events())
            if (e["event"] == "transfer-log-added") logged.push_back(e["payload"]);
        std::this_thread::sleep_for(50ms);
    }
    ASSERT_EQ(logged.size(), 2u);
    EXPECT_EQ(logged[0]["id"], 1);
    // The second upload came after clear_logs; an id of 2 shows that clearing does not set the
    // counter back, so ids do not repeat within a run.
    EXPECT_EQ(logged[1]["id"], 2);
    ok("stop_server");
}

// FTPS: the root and the server certificates are made at the first start
// with FTPS on, kept for the user alone, and the service presents a server
// certificate the root signed (curl checks it against the root's file, host
// address included); plain FTP is refused where FTPS is required, and the
// receive log says what the camera must change.
TEST_F(FtpService, RequiredFtpsPresentsTheCertificateThePageShows) {
    const fs::path data = dir / "data" / "jp.quorlis.norvelle";
    EXPECT_EQ(error("set_ftps_mode", {{"mode", "always"}}),
              "command set_ftps_mode: argument \"mode\" must be \"off\", \"allowed\" or \"required\"");
    EXPECT_TRUE(ok("get_status")["certificate_fingerprint"].is_null());
    ok("set_ftps_mode", {{"mode", "required"}});
    EXPECT_FALSE(fs::exists(data / "ftps-root.pem"));  // not before the first start
    ok("start_server");
    const json status = ok("get_status");
    EXPECT_EQ(status["ftps_mode"], "required");
    const std::string fingerprint = status["certificate_fingerprint"];
    const fs::path certificate = data / "ftps-root.pem";
    const auto openssl =
        run_process({"openssl", "x509", "-in", certificate.string(), "-noout", "-fingerprint", "-sha256"});
    EXPECT_EQ(openssl.output, "sha256 Fingerprint=" + fingerprint + "\n");
    if (!host_is_windows()) {
        for (const char* name : {"ftps-root.pem", "ftps-server-rsa.pem", "ftps-server-ecdsa.pem"})
            EXPECT_EQ(fs::status(data / name).permissions() & fs::perms::all,
                      fs::perms::owner_read | fs::perms::owner_write)
                << name;
    }

    const std::string url = "ftp://127.0.0.1:" + std::to_string(port) + "/";
    const auto verified = run_process({"curl", "-sS", "--ssl-reqd", "--cacert", certificate.string(), "-T",
                                       (dir / "picture.jpg").string(), url + "IMG_0002.JPG"});
    EXPECT_EQ(verified.exit_code, 0) << verified.output;
    EXPECT_EQ(fs::exists(dest() / "IMG_0002.JPG") ? fs::file_size(dest() / "IMG_0002.JPG") : 0, 200000u);
    const auto plain = camera("c", "p", {"stor:" + (dir / "picture.jpg").string() + ":IMG_0003.JPG"});
    EXPECT_NE(plain.output.find("530"), std::string::npos) << plain.output;
    EXPECT_FALSE(fs::exists(dest() / "IMG_0003.JPG"));
    bool told = false;
    for (int i = 0; i < 200 && !told; ++i) {
        for (const auto& e : host->events())
            if (e["event"] == "transfer-log-added" && e["payload"]["status"] == "problem")
                told = e["payload"]["message"].get<std::string>().find("FTPS が必須") != std::string::npos;
        if (!told) std::this_thread::sleep_for(50ms);
    }
    EXPECT_TRUE(told) << json(host->events()).dump();

    EXPECT_EQ(error("set_ftps_mode", {{"mode", "off"}}), "サーバー稼働中は FTPS の設定を変更できません");
    EXPECT_EQ(error("renew_certificate"), "サーバー稼働中は証明書を作り直せません");
    ok("stop_server");
    const std::string renewed = ok("renew_certificate")["fingerprint"];
    EXPECT_NE(renewed, fingerprint);
    EXPECT_EQ(renewed.size(), 95u);
    host.reset();
    host = std::make_unique<HeadlessHost>(HeadlessHost::Env{
        {"XDG_DATA_HOME", (dir / "data").string()}, {"HOME", (dir / "home").string()}, {"DISPLAY", ""}});
    const json again = ok("get_status");
    EXPECT_EQ(again["certificate_fingerprint"], renewed);
    EXPECT_EQ(again["ftps_mode"], "required");
}
