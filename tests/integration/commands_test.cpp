// The settings and password commands, driven through the headless host as the
// page would drive them, with the session's real keyring.
#include <gtest/gtest.h>

#include <cstdlib>

#include "support/headless.hpp"
#include "support/stations.hpp"
#include "support/temp_dir.hpp"

using namespace norvelle::test;
namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

// Every test gets a fresh fixture and so its own folder tree, which the hosts it starts share
// through env(). A restart is therefore played by ending one HeadlessHost and starting another
// with the same env(). The hosts are locals of the test bodies, so they are gone before dir, a
// member of the fixture, is destroyed.
class Commands : public ::testing::Test {
  protected:
    void SetUp() override {
        fs::create_directories(dir / "home");
        // Windows names the Pictures folder only when it is there.
        if (host_is_windows()) fs::create_directories(dir / "home" / "Pictures");
    }
    TempDir dir;
    // Follows from the XDG_DATA_HOME that env() sets. A test that overrides that variable has to
    // build its own path, as the log folder test does.
    fs::path data() const { return dir / "data" / "jp.quorlis.norvelle"; }
    fs::path settings_file() const { return data() / "settings.json"; }
    // Entries in extra are assigned after the defaults, so a key given there replaces the default
    // of the same name and a new key is added. The empty DISPLAY stands for a machine without a
    // desktop, and the trace level is what gives the password test enough log to search.
    HeadlessHost::Env env(HeadlessHost::Env extra = {}) const {
        HeadlessHost::Env e = {{"XDG_DATA_HOME", (dir / "data").string()},
                               {"HOME", (dir / "home").string()},
                               {"XDG_CONFIG_HOME", (dir / "config").string()},
                               {"DISPLAY", ""},
                               {"NORVELLE_LOG", "trace"}};
        for (auto& [k, v] : extra) e[k] = v;
        return e;
    }
    // Reads the file from disk at each call, so a comparison shows what the host has already
    // saved, not what it holds in memory. A missing or broken file does not pass as empty
    // settings, because the parse throws and fails the test.
    json settings() const { return json::parse(read_file(settings_file())); }
};

// Unwraps a successful answer. The check is an EXPECT because gtest's ASSERT macros need a void
// function; on an error answer the test is marked failed, with the whole answer printed, and goes
// on with a JSON null.
json ok(const json& answer) {
    EXPECT_TRUE(answer.contains("ok")) << answer.dump();
    return answer.value("ok", json());
}

// The counterpart of ok() for refusals. If the command succeeded after all, the empty string
// returned makes the comparison with the expected message fail as well.
std::string error_of(const json& answer) {
    EXPECT_TRUE(answer.contains("error")) << answer.dump();
    return answer.value("error", std::string());
}

// The Linux host keeps passwords in the session's secret service; the Windows
// one in the Credential Manager, which Wine has of its own.
void require_keyring() {
    // FAIL() contains a return without a value, so this helper has to stay void.
    if (!host_is_windows() && !std::getenv("DBUS_SESSION_BUS_ADDRESS"))
        FAIL() << "no session bus: run the tests through scripts/test, which starts a keyring of their own";
}

}  // namespace

TEST_F(Commands, SettingsAreWrittenThroughAndSurviveARestart) {
    {
        // The inner scope ends this host before the next one starts. Two hosts cannot run on one
        // data folder at the same time.
        HeadlessHost host(env());
        json status = ok(host.call("get_status"));
        EXPECT_TRUE(status["local_ip"].is_string());  // whatever this machine's LAN address is
        EXPECT_TRUE(status["lan_addresses"].is_array());
        // These two depend on the machine, so they were checked by type alone. With them erased,
        // the rest can be compared as a whole object, and a key added to the status or dropped
        // from it fails the test.
        status.erase("local_ip");
        status.erase("lan_addresses");
        EXPECT_EQ(status, (json{{"server_status", "stopped"},
                                {"dest_folder", host_path(dir / "home" / "Pictures" / "Norvelle")},
                                {"port", 2121},
                                {"ftp_username", ""},
                                {"auth_enabled", false},
                                {"ftps_mode", "off"},
                                {"certificate_fingerprint", nullptr}}));
        // The keys come in their documented order.
        EXPECT_NE(host.stdout_text().find(R"("ok":{"server_status":"stopped","dest_folder":)"),
                  std::string::npos);
        // JSON objects compare equal in whatever order their keys come, so the order is checked in
        // the raw output. The search is in two pieces because the folder between them differs from
        // run to run.
        EXPECT_NE(
            host.stdout_text().find(
                R"(,"ftp_username":"","auth_enabled":false,"ftps_mode":"off","certificate_fingerprint":null})"),
            std::string::npos);
        EXPECT_FALSE(fs::exists(settings_file()));  // nothing written before the first change

        // 1023 is a valid value for the argument itself, which may be 0 to 65535, so this refusal
        // comes from the command's own lower limit. 65535, the top of the range, is accepted next.
        EXPECT_EQ(error_of(host.call("set_port", {{"port", 1023}})), "1024以上のポートを指定してください");
        ok(host.call("set_port", {{"port", 65535}}));
        // The file holds just what was changed. Defaults such as the destination folder are not
        // written along with the port.
        EXPECT_EQ(settings(), json({{"port", 65535}}));

        // None of these three levels exists yet, so the command has to create the whole chain, not
        // just the last folder.
        const fs::path dest = dir / "new" / "deep" / "dest";
        ok(host.call("set_dest_folder", {{"folder", host_path(dest)}}));
        EXPECT_TRUE(fs::is_directory(dest));
        // Every camera could read a destination: never a whole disk or the home folder.
        const std::string disk_top = host_is_windows() ? "C:\\" : "/";
        EXPECT_EQ(error_of(host.call("set_dest_folder", {{"folder", disk_top}})),
                  "ドライブやファイルシステムのいちばん上のフォルダは保存先にできません。中にフォルダを作って"
                  "選んでください: " +
                      disk_top);
        if (!host_is_windows()) {  // the Windows host's profile is Wine's own, not HOME
            const std::string home = host_path(dir / "home");
            EXPECT_EQ(
                error_of(host.call("set_dest_folder", {{"folder", home}})),
                "ホームフォルダそのものは保存先にできません。中にフォルダを作って選んでください: " + home);
        }
        // The refused folders above left the accepted destination in place.
        EXPECT_EQ(ok(host.call("get_status"))["dest_folder"], host_path(dest));
        // A plain file stands where a parent folder would be needed, so creating a folder below it
        // must fail on either system.
        write_file(dir / "plain-file", "x");
        for (const char* name : {"sub", "写真"}) {
            // The system's detail comes through as UTF-8, whatever the name.
            const std::string refused =
                error_of(host.call("set_hot_folder", {{"folder", host_path(dir / "plain-file" / name)}}));
            EXPECT_EQ(refused, "フォルダ作成失敗: Not a directory") << name;
        }
        ok(host.call("set_hot_folder", {{"folder", host_path(dir / "hot")}}));
        ok(host.call("set_mode", {{"mode", "hot_folder_mode"}}));
        // An empty address is accepted and stored. Forwarding is switched on here so that the next
        // call can show set_forward_enabled changing that one value and keeping the address, port
        // and user name.
        ok(host.call("set_forward_settings",
                     {{"ip", ""}, {"port", 21}, {"username", "viewer"}, {"enabled", true}}));
        ok(host.call("set_forward_enabled", {{"enabled", false}}));
        ok(host.call("set_credentials", {{"username", "cam"}, {"password", ""}}));
        // Comparing the whole file also proves what is absent: set_credentials stored the user
        // name, but there is no key for a password.
        EXPECT_EQ(settings(), (json{{"port", 65535},
                                    {"dest_folder", host_path(dest)},
                                    {"hot_folder", host_path(dir / "hot")},
                                    {"mode", "hot_folder_mode"},
                                    {"forward_ip", ""},
                                    {"forward_port", 21},
                                    {"forward_username", "viewer"},
                                    {"forward_enabled", false},
                                    {"ftp_username", "cam"}}));
        // End of input makes the host exit, and waiting for the exit makes sure that the data
        // folder is free before the second start.
        host.close_input();
        EXPECT_EQ(host.wait_exit(), 0);
    }
    HeadlessHost again(env());
    auto status = ok(again.call("get_status"));
    EXPECT_EQ(status["port"], 65535);
    EXPECT_EQ(status["ftp_username"], "cam");
    EXPECT_EQ(status["dest_folder"], host_path(dir / "new" / "deep" / "dest"));
    // The last two values were not set in the first run and are not in the file, so they show the
    // defaults: encryption off and no pinned certificate.
    EXPECT_EQ(ok(again.call("get_forward_settings")), (json{{"forward_enabled", false},
                                                            {"forward_ip", ""},
                                                            {"forward_port", 21},
                                                            {"forward_username", "viewer"},
                                                            {"mode", "hot_folder_mode"},
                                                            {"hot_folder", host_path(dir / "hot")},
                                                            {"forward_tls", "off"},
                                                            {"forward_tls_fingerprint", ""}}));
}

TEST_F(Commands, UnreadableSettingsFileRefusesChangesButNotTheStart) {
    // Cut off in the middle of the object, as after an interrupted write. The 3000 in it must not
    // be picked up: the host starts with the default 2121.
    write_file(settings_file(), "{\"port\": 3000,");
    HeadlessHost host(env());
    EXPECT_EQ(ok(host.call("get_status"))["port"], 2121);
    const std::string refused = error_of(host.call("set_port", {{"port", 3001}}));
    // rfind with position 0 can match at the start only, so this is a prefix test. The detail
    // after the prefix is left open and printed on failure.
    EXPECT_EQ(refused.rfind("ストア取得失敗: ", 0), 0u) << refused;
    EXPECT_EQ(ok(host.call("get_status"))["port"], 2121);
    // The broken file is kept byte for byte. Saving over it would destroy whatever the user could
    // still recover from it.
    EXPECT_EQ(read_file(settings_file()), "{\"port\": 3000,");
}

TEST_F(Commands, FailedSaveChangesNothingNowAndLater) {
    HeadlessHost host(env());
    ok(host.call("set_port", {{"port", 3000}}));
    fs::remove(settings_file());
    // A folder with something in it now has the name of the settings file, so the new settings can
    // neither be written there nor moved into place. The entry inside matters, since an empty
    // folder could simply be removed.
    fs::create_directories(settings_file() / "in-the-way");
    const std::string refused = error_of(host.call("set_port", {{"port", 4000}}));
    EXPECT_EQ(refused.rfind("設定保存失敗: ", 0), 0u) << refused;
    // The running host still reports 3000: a value that could not be saved must not take effect
    // either.
    EXPECT_EQ(ok(host.call("get_status"))["port"], 3000);
    fs::remove_all(settings_file());
    ok(host.call("set_mode", {{"mode", "hot_folder_mode"}}));
    // The file was removed earlier, so the port here comes from the host's memory. Had the failed
    // call left its 4000 behind there, this later and unrelated save would have written it out.
    EXPECT_EQ(settings(), (json{{"port", 3000}, {"mode", "hot_folder_mode"}}));
}

TEST_F(Commands, BadCallsGetAClearAnswerAndTheHostGoesOn) {
    HeadlessHost host(env());
    // Raw lines, so that the command or its arguments can be missing or have the wrong shape. The
    // numbers sit just outside what is allowed: 65536 is one above the top, -1 one below the
    // bottom, and 2122.5 lies within the range but is no integer. A string of digits and a 1 in
    // place of true are refused too, not converted.
    struct Case {
        std::string line;
        std::string error;
    } cases[] = {
        {R"({"id":1,"command":"set_port"})", "command set_port: missing argument \"port\""},
        {R"({"id":2,"command":"set_port","args":{"port":"2122"}})",
         "command set_port: argument \"port\" must be an integer from 0 to 65535"},
        {R"({"id":3,"command":"set_port","args":{"port":65536}})",
         "command set_port: argument \"port\" must be an integer from 0 to 65535"},
        {R"({"id":4,"command":"set_port","args":{"port":-1}})",
         "command set_port: argument \"port\" must be an integer from 0 to 65535"},
        {R"({"id":5,"command":"set_port","args":{"port":2122.5}})",
         "command set_port: argument \"port\" must be an integer from 0 to 65535"},
        {R"({"id":6,"command":"set_mode","args":{"mode":"ftp"}})",
         "command set_mode: argument \"mode\" must be \"ftp_mode\" or \"hot_folder_mode\""},
        {R"({"id":7,"command":"set_forward_enabled","args":{"enabled":1}})",
         "command set_forward_enabled: argument \"enabled\" must be true or false"},
        {R"({"id":8,"command":"set_forward_settings","args":[1]})",
         "command set_forward_settings: arguments must be a JSON object"},
        {R"({"id":9,"command":"launch_missiles"})", "unknown command \"launch_missiles\""},
        {R"({"id":10})", "missing \"command\" (a string)"},
    };
    for (const auto& c : cases) {
        host.send_line(c.line);
        // The id is read back from the line itself, so the answer waited for is the one to this
        // call.
        const auto id = json::parse(c.line)["id"];
        EXPECT_EQ(error_of(host.wait_answer(id)), c.error) << c.line;
    }
    host.send_line("this is not json");
    // A line that cannot be parsed yields no id, so its answer is waited for under null.
    EXPECT_EQ(error_of(host.wait_answer(nullptr)), "unreadable line: expected one JSON object");
    EXPECT_EQ(ok(host.call("get_status"))["port"], 2121);
    EXPECT_FALSE(fs::exists(settings_file()));  // none of the refused calls wrote anything
}

TEST_F(Commands, CredentialsLongerThanALoginCanCarryAreRefused) {
    HeadlessHost host(env());
    const std::string refused =
        "ユーザー名とパスワードはそれぞれ128バイト以内にしてください（日本語は約42文字）";
    // The limit counts bytes, not characters. This letter takes 3 bytes in UTF-8, so 42 of them
    // make 126 and fit within 128, while 43 make 129 and do not.
    std::string japanese_42, japanese_43;
    for (int i = 0; i < 42; ++i) japanese_42 += "あ";  // 126 bytes
    japanese_43 = japanese_42 + "あ";                  // 129 bytes
    // The order matters: the accepted cases come first, and japanese_42 is the last of them. The
    // check after each refusal expects that name to be still in force.
    struct Case {
        std::string username, password, error;
    } cases[] = {
        {std::string(128, 'u'), std::string(128, 'p'), ""},
        {japanese_42, japanese_42, ""},
        {std::string(129, 'u'), "p", refused},
        {"cam", std::string(129, 'p'), refused},
        {japanese_43, "p", refused},
    };
    for (const auto& c : cases) {
        auto answer = host.call("set_credentials", {{"username", c.username}, {"password", c.password}});
        if (c.error.empty()) {
            ok(answer);
            // A name at the limit comes back whole, not shortened.
            EXPECT_EQ(ok(host.call("get_status"))["ftp_username"], c.username);
        } else {
            EXPECT_EQ(error_of(answer), c.error) << c.username.size() << " / " << c.password.size();
            EXPECT_EQ(ok(host.call("get_status"))["ftp_username"], japanese_42);  // the last accepted one
        }
    }
    // The same limit holds when a password is saved on its own, without a user name.
    EXPECT_EQ(error_of(host.call("save_password", {{"password", std::string(129, 'p')}})), refused);
}

TEST_F(Commands, ASecondHostOnTheSameDataFolderStopsAndSaysWhy) {
    HeadlessHost first(env());
    // Waiting for an answer makes sure that the first host is up and holds the data folder before
    // the second one tries.
    ok(first.call("get_status"));
    HeadlessHost second(env());
    // The second host must end by itself, as its input is still open. Its exit code 3 sets this
    // case apart from the 0 of a normal end.
    EXPECT_EQ(second.wait_exit(), 3);
    EXPECT_NE(second.stderr_text().find("データフォルダは別のNorvelleが使用中です: "), std::string::npos)
        << second.stderr_text();
    ok(first.call("get_status"));  // the first goes on
    // The exit is awaited so that the third host does not start while the first still has the
    // folder.
    first.close_input();
    EXPECT_EQ(first.wait_exit(), 0);
    HeadlessHost third(env());  // the lock went with the first
    ok(third.call("get_status"));
}

TEST_F(Commands, QuitEndsAtOnceAndEndOfInputEndsCleanly) {
    {
        HeadlessHost host(env());
        // The input stays open, so the exit can come from the command alone. No answer is waited
        // for, since the host may be gone before giving one.
        host.send_line(R"({"id":1,"command":"quit_app"})");
        EXPECT_EQ(host.wait_exit(), 0);
    }
    HeadlessHost host(env());
    ok(host.call("get_status"));
    host.close_input();
    EXPECT_EQ(host.wait_exit(), 0);
}

TEST_F(Commands, TheLogGoesToAFileInTheDataFolderWhoseFolderTheAnswerNames) {
    // A user name in Japanese puts Japanese in every path of the data folder.
    const fs::path data_home = dir / "写真家 データ";
    const fs::path logs = data_home / "jp.quorlis.norvelle" / "logs";
    // Replaces the XDG_DATA_HOME of the fixture, so data() does not apply to the hosts of this
    // test.
    const auto japanese = env({{"XDG_DATA_HOME", data_home.string()}});
    {
        HeadlessHost host(japanese);
        const json answer = ok(host.call("open_log_folder"));
        EXPECT_EQ(answer["opened"], false);  // no file manager without a desktop
        const std::string folder = answer["folder"];
        // The Windows host names the folder in Windows form, with a beginning that depends on how
        // it sees this machine's files, so the end of the path is compared there.
        if (host_is_windows())
            EXPECT_TRUE(folder.ends_with("\\写真家 データ\\jp.quorlis.norvelle\\logs")) << folder;
        else
            EXPECT_EQ(folder, logs.string());
        host.close_input();
        EXPECT_EQ(host.wait_exit(), 0);
    }
    HeadlessHost second(japanese);  // a second run adds to the same file
    ok(second.call("get_status"));
    second.close_input();
    EXPECT_EQ(second.wait_exit(), 0);
    // Read after both hosts have exited, so the lines of both runs are in it.
    const std::string log_file = read_file(logs / "norvelle.log");
    std::size_t starts = 0;
    // Each search begins one character after the last match. Two matches mean that the second run
    // kept the first one's lines and that each start is logged once; a file begun anew would give
    // 1.
    for (auto at = log_file.find("Norvelle 1.0.3 (headless) started"); at != std::string::npos;
         at = log_file.find("Norvelle 1.0.3 (headless) started", at + 1))
        ++starts;
    EXPECT_EQ(starts, 2u) << log_file;
    // This command was sent in the first run only, so its line also shows that the earlier log was
    // kept.
    EXPECT_NE(log_file.find("command open_log_folder"), std::string::npos) << log_file;
}

TEST_F(Commands, PasswordsLiveInTheKeyringOnly) {
    require_keyring();
    // Unusual strings, so that finding one in a file or a log can only mean that the password got
    // there.
    const std::string ftp_secret = "ftp-Secret-7391";
    const std::string forward_secret = "fwd-Secret-2207";
    {
        HeadlessHost host(env());
        ok(host.call("save_password", {{"password", ftp_secret}}));
        EXPECT_EQ(ok(host.call("load_password")), ftp_secret);
        ok(host.call("set_credentials", {{"username", "cam"}, {"password", ftp_secret}}));
        // Authentication counts as enabled once a password is set along with the user name.
        EXPECT_EQ(ok(host.call("get_status"))["auth_enabled"], true);
        ok(host.call("set_forward_password", {{"password", forward_secret}}));
        EXPECT_EQ(ok(host.call("get_forward_password")), forward_secret);
        // Makes the host save its forwarding settings while it holds both passwords, so the
        // settings file searched below is one written with the secrets at hand.
        ok(host.call("set_forward_settings",
                     {{"ip", "192.0.2.1"}, {"port", 21}, {"username", "v"}, {"enabled", true}}));

        const std::string logs = host.stderr_text();
        EXPECT_FALSE(logs.empty());  // logging is on at trace level, so the check below means something
        // The log file holds the same lines, the commands that carried the passwords among them.
        const std::string log_file = read_file(data() / "logs" / "norvelle.log");
        EXPECT_NE(log_file.find("command set_forward_password"), std::string::npos) << log_file;
        // The answers on standard output are left out of the search, because load_password and
        // get_forward_password return the secret on purpose.
        for (const auto& secret : {ftp_secret, forward_secret}) {
            EXPECT_EQ(read_file(settings_file()).find(secret), std::string::npos);
            EXPECT_EQ(logs.find(secret), std::string::npos);
            EXPECT_EQ(log_file.find(secret), std::string::npos);
            for (const auto& event : host.events()) EXPECT_EQ(event.dump().find(secret), std::string::npos);
        }
    }
    {
        // Loaded from the keyring at start; an empty password removes the entry.
        HeadlessHost host(env());
        EXPECT_EQ(ok(host.call("get_status"))["auth_enabled"], true);
        // Removing the entries is also needed as a clean-up: the keyring is not part of the test's
        // folder, so they would outlast it, and other tests expect a start without a password.
        ok(host.call("save_password", {{"password", ""}}));
        EXPECT_EQ(ok(host.call("load_password")), "");
        ok(host.call("set_forward_password", {{"password", ""}}));
        EXPECT_EQ(ok(host.call("get_forward_password")), "");
    }
    // A third start shows that the removal reached the keyring and not just the memory of the host
    // before.
    HeadlessHost host(env());
    EXPECT_EQ(ok(host.call("get_status"))["auth_enabled"], false);
}

TEST_F(Commands, WithoutASecretServicePasswordCommandsSayWhy) {
    if (host_is_windows()) GTEST_SKIP() << "the Credential Manager is part of Windows: it is always there";
    // The address names a socket that does not exist, so connecting to the bus fails even when the
    // tests themselves run with a working session bus.
    HeadlessHost host(env({{"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (dir / "no-bus").string()}}));
    EXPECT_EQ(ok(host.call("get_status"))["auth_enabled"], false);  // the start itself went fine
    struct Case {
        const char* command;
        json args;
        const char* prefix;
    } cases[] = {
        {"save_password", {{"password", "x"}}, "パスワード保存失敗: "},
        {"load_password", json::object(), "パスワード読み込み失敗: "},
        {"set_forward_password", {{"password", "x"}}, "転送パスワード保存失敗: "},
        {"get_forward_password", json::object(), "転送パスワード読み込み失敗: "},
        // Clearing is a removal from the store: when the store cannot do it, the
        // old password would come back at the next start, so it is a failure too.
        {"save_password", {{"password", ""}}, "パスワード保存失敗: "},
        {"set_forward_password", {{"password", ""}}, "転送パスワード保存失敗: "},
    };
    // The prefix tells which of the actions failed. The length check then makes sure that a reason
    // follows it.
    for (const auto& c : cases) {
        const std::string message = error_of(host.call(c.command, c.args));
        EXPECT_EQ(message.rfind(c.prefix, 0), 0u) << message;
        EXPECT_GT(message.size(), std::string(c.prefix).size()) << "the store's own text follows";
    }
}

// FTPS towards the station: a connection test shows the certificate of a
// station with none confirmed and trusts nothing; the user's confirmation pins
// exactly that certificate for that station, later tests and restarts keep
// trusting that one, and a station with another certificate is refused until
// the user forgets it.
TEST_F(Commands, ForwardFtpsTrustsTheCertificateTheUserConfirmed) {
    // Certificates made and read by the openssl command, not by the program.
    auto certificate = [&](const std::string& name) {
        // A self-signed certificate with a new key, so two calls give two different fingerprints
        // although the name in both is localhost. The key is left without a passphrase, as nobody
        // is there to type one.
        const auto made =
            run_process({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                         "-nodes", "-keyout", (dir / (name + ".key")).string(), "-out",
                         (dir / (name + ".crt")).string(), "-days", "30", "-subj", "/CN=localhost"});
        EXPECT_EQ(made.exit_code, 0) << made.output;
        // Key and certificate go into one file, which is what the station is given.
        write_file(dir / (name + ".pem"),
                   read_file(dir / (name + ".key")) + read_file(dir / (name + ".crt")));
        const auto print = run_process({"openssl", "x509", "-in", (dir / (name + ".crt")).string(), "-noout",
                                        "-fingerprint", "-sha256"});
        const std::string prefix = "sha256 Fingerprint=";
        EXPECT_TRUE(print.output.starts_with(prefix)) << print.output;
        // A SHA-256 fingerprint has 32 bytes, printed as two hex digits each with a colon between
        // them: 64 + 31 = 95 characters. Cutting there also drops the line end.
        return print.output.substr(prefix.size(), 95);
    };
    const std::string first = certificate("first"), second = certificate("second");
    fs::create_directories(dir / "station");
    // Chosen once and kept, because the second station has to appear at the same address and port
    // to count as the same station with a new certificate.
    const unsigned short port = free_port();
    auto station =
        std::make_unique<Station>(dir / "station", "viewer", "vpass", port, 0, (dir / "first.pem").string());
    ASSERT_TRUE(station->ready());
    const json login = {{"ip", "127.0.0.1"}, {"port", port}, {"username", "viewer"}, {"password", "vpass"}};
    // Asks the host for the stored fingerprint; an empty string means that none is pinned.
    auto pin_shown = [](HeadlessHost& host) {
        return ok(host.call("get_forward_settings"))["forward_tls_fingerprint"];
    };
    {
        HeadlessHost host(env());
        EXPECT_EQ(
            error_of(host.call("set_forward_tls", {{"mode", "always"}})),
            "command set_forward_tls: argument \"mode\" must be \"off\", \"when_offered\" or \"required\"");
        ok(host.call("set_forward_settings",
                     {{"ip", "127.0.0.1"}, {"port", port}, {"username", "viewer"}, {"enabled", false}}));
        ok(host.call("set_forward_tls", {{"mode", "required"}}));
        // What the first test must report: the connection was encrypted, with this certificate,
        // and the user has yet to confirm it.
        const json shown = {{"tls", true}, {"fingerprint", first}, {"unconfirmed", true}};
        EXPECT_EQ(ok(host.call("test_forward_connection", login)), shown);
        // The test by itself stores nothing; pinning takes the separate trust call.
        EXPECT_EQ(pin_shown(host), "");
        const std::string not_offered =
            "この証明書は直前の接続確認で転送先が示したものではありません。もう一度「接続確認」をしてくださ"
            "い";
        // Calls the command without judging the answer, so it serves the refusals as well as the
        // successes. The port is a parameter so that the same fingerprint can be tried for another
        // station.
        auto trust = [&](unsigned short at, const std::string& fingerprint) {
            return host.call("trust_forward_certificate",
                             {{"ip", "127.0.0.1"}, {"port", at}, {"fingerprint", fingerprint}});
        };
        // Only the certificate just shown, and only for the station that showed it.
        EXPECT_EQ(error_of(trust(port, second)), not_offered);
        EXPECT_EQ(error_of(trust(port + 1, first)), not_offered);
        EXPECT_EQ(pin_shown(host), "");
        EXPECT_EQ(ok(trust(port, first)), (json{{"fingerprint", first}}));
        EXPECT_EQ(pin_shown(host), first);
        // The same test as before, now with unconfirmed false: the certificate shown matches the
        // pinned one.
        EXPECT_EQ(ok(host.call("test_forward_connection", login)),
                  (json{{"tls", true}, {"fingerprint", first}, {"unconfirmed", false}}));

        // The old station has to go first to free the port. Assignment alone would build the new
        // one while the old one was still listening.
        station.reset();
        station = std::make_unique<Station>(dir / "station", "viewer", "vpass", port, 0,
                                            (dir / "second.pem").string());
        ASSERT_TRUE(station->ready());
        EXPECT_EQ(error_of(host.call("test_forward_connection", login)),
                  "転送先の証明書が登録済みのものと違います（登録済み: " + first + "、今回: " + second +
                      "）。転送先を入れ替えた場合は、登録を解除してから接続テストをしてください");
        EXPECT_EQ(error_of(trust(port, second)), not_offered);  // the failed test offered nothing
        // Neither the failed test nor the refused confirmation touched the earlier pin.
        EXPECT_EQ(pin_shown(host), first);
        ok(host.call("forget_forward_certificate"));
        EXPECT_EQ(pin_shown(host), "");
        // With the pin forgotten, the new certificate is shown as unconfirmed again, and this
        // successful test is what allows the trust call after it.
        EXPECT_EQ(ok(host.call("test_forward_connection", login))["unconfirmed"], true);
        ok(trust(port, second));
        EXPECT_EQ(error_of(trust(port, second)), not_offered);  // taken once
        host.close_input();
        EXPECT_EQ(host.wait_exit(), 0);
    }
    HeadlessHost again(env());
    // Read from the restarted host, so both the mode and the second certificate's pin were saved.
    const json settings = ok(again.call("get_forward_settings"));
    EXPECT_EQ(settings["forward_tls"], "required");
    EXPECT_EQ(settings["forward_tls_fingerprint"], second);
    // The pin belongs to that station: another port is another station.
    ok(again.call("set_forward_settings",
                  {{"ip", "127.0.0.1"}, {"port", port + 1}, {"username", "viewer"}, {"enabled", false}}));
    EXPECT_EQ(pin_shown(again), "");
}

// The connection test answers what the user can do, with the station's or
// the system's own words after it.
TEST_F(Commands, AFailedConnectionTestSaysWhatToDo) {
    fs::create_directories(dir / "station");
    // Started without a certificate, so it offers plain FTP. The last check of this test relies on
    // that.
    Station station(dir / "station", "viewer", "vpass");
    ASSERT_TRUE(station.ready());
    // Nothing is started on this port, so a connection to it is refused.
    const unsigned short closed = free_port();
    HeadlessHost host(env());
    // Each expected text stops where the words of the station or the system begin. Only the reply
    // code 530 is fixed for the refused login; the rest may differ from one machine to another.
    struct Case {
        unsigned short port;
        std::string password, start;
    } cases[] = {
        {station.port(), "wrong",
         "FTPログイン失敗: "
         "転送先がログインを拒否しました。転送設定のユーザー名とパスワードを確認してください（530 "},
        {closed, "vpass",
         "FTP接続失敗 (127.0.0.1:" + std::to_string(closed) +
             "): "
             "転送先が接続を受け付けません。転送先のFTPサーバーが起動しているか、IPアドレスとポート番号が正し"
             "いか"
             "確認してください（"},
    };
    for (const auto& c : cases) {
        const std::string answer = error_of(host.call(
            "test_forward_connection",
            {{"ip", "127.0.0.1"}, {"port", c.port}, {"username", "viewer"}, {"password", c.password}}));
        EXPECT_TRUE(answer.starts_with(c.start)) << answer;
        // The foreign text is enclosed in full-width brackets, so an answer ending in the closing
        // one has not been cut short.
        EXPECT_TRUE(answer.ends_with("）")) << answer;
    }
    // The same station with the right password succeeds, so the refusal above was due to the
    // password. Without encryption there is no certificate: the fingerprint is null and nothing is
    // left to confirm.
    EXPECT_EQ(
        ok(host.call(
            "test_forward_connection",
            {{"ip", "127.0.0.1"}, {"port", station.port()}, {"username", "viewer"}, {"password", "vpass"}})),
        (json{{"tls", false}, {"fingerprint", nullptr}, {"unconfirmed", false}}));
}
