// Secrets: the two passwords live only in the credential store. They never
// reach the settings file, the history, the log lines (even at trace level),
// the events or the answers of commands other than the two that read them
// back; and the files the program writes are readable by the user only,
// whatever the umask. Run under scripts/with-keyring (a keyring of its own).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <random>
#include <sstream>

#include "bad_input/raw_ftp.hpp"
#include "support/headless.hpp"
#include "support/process.hpp"
#include "support/stations.hpp"
#include "support/temp_dir.hpp"

using namespace norvelle::test;
namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

namespace {

std::string fresh_secret(const char* what) {
    std::random_device seed;
    char buf[64];
    std::snprintf(buf, sizeof buf, "%s-%08x%08x", what, seed(), seed());
    return buf;
}

// Every place where one of `secrets` appears in `text`, named for the report.
std::vector<std::string> leaks(const std::string& where, const std::string& text,
                               const std::vector<std::string>& secrets) {
    std::vector<std::string> found;
    for (const auto& s : secrets)
        if (text.find(s) != std::string::npos) found.push_back(s + " in " + where);
    return found;
}

std::string mode_text(const fs::path& p) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return "missing";
    char buf[8];
    std::snprintf(buf, sizeof buf, "%04o", st.st_mode & 07777);
    return buf;
}

unsigned mode_of(const fs::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_mode & 07777;
}

// The test process's umask for one scope (the host inherits it).
class Umask {
  public:
    explicit Umask(mode_t m) : old_(::umask(m)) {}
    ~Umask() { ::umask(old_); }

  private:
    mode_t old_;
};

class Program {
  public:
    explicit Program(const TempDir& dir) {
        fs::create_directories(dir / "home" / "Pictures");
        host = std::make_unique<HeadlessHost>(HeadlessHost::Env{{"XDG_DATA_HOME", (dir / "data").string()},
                                                                {"HOME", (dir / "home").string()},
                                                                {"DISPLAY", ""},
                                                                {"NORVELLE_LOG", "trace"}});
    }
    json ok(const std::string& command, json args = json::object()) {
        auto answer = host->call(command, std::move(args), 60s);
        EXPECT_TRUE(answer.contains("ok")) << command << ": " << answer.dump();
        answers.push_back(answer);
        return answer.value("ok", json());
    }
    std::string error(const std::string& command, json args = json::object()) {
        auto answer = host->call(command, std::move(args), 60s);
        EXPECT_TRUE(answer.contains("error")) << command << ": " << answer.dump();
        answers.push_back(answer);
        return answer.value("error", std::string());
    }
    // Waits for a forward-log entry of `source` with `status`.
    bool forwarded(const std::string& source, const std::string& status, std::chrono::seconds within = 60s) {
        const auto end = std::chrono::steady_clock::now() + within;
        while (std::chrono::steady_clock::now() < end) {
            for (const auto& e : host->events())
                if (e["event"] == "forward-log-added" && e["payload"]["source_filename"] == source &&
                    e["payload"]["status"] == status)
                    return true;
            std::this_thread::sleep_for(100ms);
        }
        return false;
    }
    std::string events_text() {
        std::string out;
        for (const auto& e : host->events()) out += e.dump() + "\n";
        return out;
    }

    std::unique_ptr<HeadlessHost> host;
    std::vector<json> answers;  // of every command but the two that read passwords back
};

}  // namespace

namespace {

// The base64 lines of a PEM private key: any of them outside the key file is a leak.
// The lines of the private keys in the program's key files (each a key,
// then the certificate, which is no secret).
std::vector<std::string> key_lines(const fs::path& data) {
    std::vector<std::string> out;
    for (const char* name : {"ftps-root.pem", "ftps-server-rsa.pem", "ftps-server-ecdsa.pem"}) {
        std::istringstream in(read_file(data / name));
        bool key = false;
        for (std::string line; std::getline(in, line);) {
            if (line.starts_with("-----")) {
                key = line.starts_with("-----BEGIN") && line.find("PRIVATE KEY") != std::string::npos;
                continue;
            }
            if (key && !line.empty()) out.push_back(line);
        }
    }
    return out;
}

}  // namespace

TEST(Secrets, PasswordsNeverReachSettingsHistoryLogsOrEvents) {
    TempDir dir;
    const std::string ftp_password = fresh_secret("ftp-secret");
    const std::string forward_password = fresh_secret("forward-secret");
    const std::string wrong_forward = fresh_secret("wrong-forward");
    const std::string wrong_login = fresh_secret("wrong-login");
    const std::vector<std::string> secrets = {ftp_password, forward_password, wrong_forward, wrong_login};

    fs::create_directories(dir / "station");
    Station station(dir / "station", "viewer", forward_password);
    ASSERT_TRUE(station.ready());
    auto made = run_process({"convert", "-size", "1200x1000", "gradient:navy-gold", "-quality", "85",
                             (dir / "picture.jpg").string()});
    ASSERT_EQ(made.exit_code, 0) << made.output;
    const std::string picture = read_file(dir / "picture.jpg");

    Program p(dir);
    const unsigned short port = free_port();
    p.ok("set_port", {{"port", port}});
    p.ok("set_dest_folder", {{"folder", (dir / "home" / "Pictures").string()}});
    // The page's order: the credential store first, then the running settings.
    const json saved = p.host->call("save_password", {{"password", ftp_password}});
    ASSERT_TRUE(saved.contains("ok"))
        << "no credential store (run under scripts/with-keyring): " << saved.dump();
    p.ok("set_credentials", {{"username", "cam"}, {"password", ftp_password}});
    p.ok("set_forward_settings",
         {{"ip", "127.0.0.1"}, {"port", station.port()}, {"username", "viewer"}, {"enabled", true}});
    p.ok("set_forward_password", {{"password", forward_password}});
    // The two commands that exist to read them back do so from the store.
    EXPECT_EQ(p.host->call("load_password")["ok"], ftp_password);
    EXPECT_EQ(p.host->call("get_forward_password")["ok"], forward_password);

    p.ok("test_forward_connection", {{"ip", "127.0.0.1"},
                                     {"port", station.port()},
                                     {"username", "viewer"},
                                     {"password", forward_password}});
    const std::string refused = p.error(
        "test_forward_connection",
        {{"ip", "127.0.0.1"}, {"port", station.port()}, {"username", "viewer"}, {"password", wrong_forward}});
    EXPECT_FALSE(refused.empty());

    // FTPS allowed: the computer's private keys (its root's and two server
    // keys) are made at the start; the root goes to a card.
    p.ok("set_ftps_mode", {{"mode", "allowed"}});
    p.ok("start_server");
    const fs::path data = dir / "data" / "jp.quorlis.norvelle";
    const fs::path card = dir / "card";
    fs::create_directories(card);
    std::vector<std::string> keys = key_lines(data);
    ASSERT_GT(keys.size(), 40u);  // an RSA 3072 key alone has more lines
    p.ok("save_root_certificate", {{"folder", card.string()}});
    {
        RawFtp thief(port);
        EXPECT_EQ(thief.cmd("USER cam").code, 331);
        EXPECT_EQ(thief.cmd("PASS " + wrong_login).code, 530);
        EXPECT_EQ(thief.cmd("PASS " + wrong_login).code, 503);
    }
    {
        RawFtp camera(port);
        ASSERT_TRUE(camera.login("cam", ftp_password));
        EXPECT_EQ(camera.transfer("STOR IMG_0001.JPG", picture).reply.code, 226);
    }
    EXPECT_TRUE(p.forwarded("IMG_0001.JPG", "completed"));

    // A forward that fails on the password: its reason goes to the log and the event.
    p.ok("set_forward_password", {{"password", wrong_forward}});
    {
        RawFtp camera(port);
        ASSERT_TRUE(camera.login("cam", ftp_password));
        EXPECT_EQ(camera.transfer("STOR IMG_0002.JPG", picture + "second").reply.code, 226);
    }
    EXPECT_TRUE(p.forwarded("IMG_0002.JPG", "retrying"));
    p.ok("set_forward_password", {{"password", forward_password}});
    p.ok("retry_forward_now");
    EXPECT_TRUE(p.forwarded("IMG_0002.JPG", "completed"));
    p.ok("stop_server");
    p.ok("renew_certificate");
    for (auto& line : key_lines(data)) keys.push_back(std::move(line));
    const std::string first_card = read_file(card / "ROOT.PEM") + read_file(card / "ROOT.CER");
    p.ok("save_root_certificate", {{"folder", card.string()}});
    p.host->close_input();
    EXPECT_EQ(p.host->wait_exit(30s), 0);

    const std::string log = p.host->stderr_text();
    // The log is really at trace level: FTP commands and command names are in it.
    ASSERT_NE(log.find("USER cam"), std::string::npos) << log.substr(0, 3000);
    ASSERT_NE(log.find("command set_forward_password"), std::string::npos);
    std::string answers;
    for (const auto& a : p.answers) answers += a.dump() + "\n";

    struct Place {
        const char* name;
        std::string text;
    };
    const std::vector<Place> places = {
        {"settings.json", read_file(data / "settings.json")},
        {"transfer-history.db", read_file(data / "transfer-history.db")},
        {"transfer-history.db-wal", read_file(data / "transfer-history.db-wal")},
        {"log lines (trace)", log},
        {"log file", read_file(data / "logs" / "norvelle.log")},
        {"events", p.events_text()},
        {"command answers", answers},
        {"the root on a card, before and after the renewal", first_card + read_file(card / "ROOT.PEM") +
                                                                 read_file(card / "ROOT.CRT") +
                                                                 read_file(card / "ROOT.CER")},
    };
    std::vector<std::string> all = secrets;
    all.insert(all.end(), keys.begin(), keys.end());
    std::printf("\n%-32s %-9s %s\n", "place", "bytes", "secrets found");
    int found = 0;
    for (const auto& place : places) {
        const auto hits = leaks(place.name, place.text, all);
        for (const auto& h : hits) ADD_FAILURE() << h;
        found += static_cast<int>(hits.size());
        std::printf("%-32s %-9zu %zu\n", place.name, place.text.size(), hits.size());
    }
    EXPECT_FALSE(places[0].text.empty());
    EXPECT_FALSE(places[1].text.empty());
    EXPECT_NE(places[4].text.find("USER cam"), std::string::npos);  // the file has the trace lines too
    std::printf(
        "secrets: 4 passwords (FTP, forward, a wrong forward one, a wrong login) through saving, a "
        "connection test, logins, two forwards and a refused one, and the FTPS private keys of the root and "
        "the two server certificates (%zu lines: made at the start, then renewed); found %d times outside "
        "the "
        "credential store and the key files\n",
        keys.size(), found);
}

TEST(Secrets, SettingsAndHistoryAreReadableByTheUserOnlyWhateverTheUmask) {
    TempDir dir;
    Umask open_umask(0);  // the most permissive: any mode the files get is the program's own choice
    const fs::path data = dir / "data" / "jp.quorlis.norvelle";
    Program p(dir);
    const unsigned short port = free_port();
    p.ok("set_port", {{"port", port}});  // creates the folder and the file
    // A settings file made readable by everyone (a copy, an editor) is
    // replaced by a private one at the next save.
    fs::permissions(data / "settings.json", fs::perms(0644));
    p.ok("set_dest_folder", {{"folder", (dir / "home" / "Pictures").string()}});
    p.ok("start_server");
    for (const char* name : {"IMG_0001.JPG", "IMG_0002.JPG"}) {
        RawFtp camera(port);
        ASSERT_TRUE(camera.login());
        EXPECT_EQ(camera.transfer(std::string("STOR ") + name, std::string("picture ") + name).reply.code,
                  226);
    }
    p.ok("stop_server");

    const std::vector<fs::path> files = {data / "settings.json",           data / "transfer-history.db",
                                         data / "transfer-history.db-wal", data / "transfer-history.db-shm",
                                         data / "norvelle.lock",           data / "logs",
                                         data / "logs" / "norvelle.log"};
    std::printf("\n%-34s %s\n", "file (umask 0000)", "mode");
    for (const auto& f : files) {
        ASSERT_TRUE(fs::exists(f)) << f;
        EXPECT_EQ(mode_of(f) & 077, 0u) << f << " is " << mode_text(f);
        std::printf("%-34s %s\n", f.filename().c_str(), mode_text(f).c_str());
    }
    // No temporary file of a save is left behind to be read.
    for (const auto& e : fs::directory_iterator(data)) {
        const std::string name = e.path().filename().string();
        EXPECT_TRUE(name == "settings.json" || name == "transfer-history.db" ||
                    name == "transfer-history.db-wal" || name == "transfer-history.db-shm" ||
                    name == "norvelle.lock" || name == "logs")
            << name;
    }
    std::printf("%-34s %s (created with the default mode; not restricted)\n", "jp.quorlis.norvelle/",
                mode_text(data).c_str());
}
