// A hostile viewer station against the running program: the headless host
// with its receive service, forwarding to a real station (pyftpdlib with
// FTPS) and to scripted ones for what a real server does not do: a plain
// server taking the confirmed station's address, and replies holding
// terminal controls. Pictures come in through curl. Each test prints what it
// tried and how the program answered.
#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>

#include "base/error_advice.hpp"
#include "support/eventually.hpp"
#include "support/expect_ok.hpp"
#include "support/headless.hpp"
#include "support/process.hpp"
#include "support/stations.hpp"
#include "support/temp_dir.hpp"

using namespace norvelle::test;
namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

namespace {

const std::string kStationUser = "viewer-login-5521";
const std::string kStationPassword = "station-secret-4417";

// The receive service on folders of its own, forwarding to 127.0.0.1 at
// station_port with the station's login.
class Service {
  public:
    explicit Service(unsigned short station_port) {
        fs::create_directories(root());
        fs::create_directories(dir / "home");
        host = std::make_unique<HeadlessHost>(HeadlessHost::Env{
            {"XDG_DATA_HOME", (dir / "data").string()}, {"HOME", (dir / "home").string()}, {"DISPLAY", ""}});
        port = free_port();
        ok("set_port", {{"port", port}});
        ok("set_dest_folder", {{"folder", root().string()}});
        ok("set_forward_settings",
           {{"ip", "127.0.0.1"}, {"port", station_port}, {"username", kStationUser}, {"enabled", true}});
        ok("set_forward_password", {{"password", kStationPassword}});
        login = {{"ip", "127.0.0.1"},
                 {"port", station_port},
                 {"username", kStationUser},
                 {"password", kStationPassword}};
    }

    json ok(const std::string& command, json args = json::object()) {
        return expect_ok(*host, command, std::move(args), 60s);
    }
    // A picture from a camera, through curl.
    void upload(const std::string& name) {
        const fs::path file = dir / name;
        auto made = run_process(
            {"convert", "-size", "1600x1200", "gradient:teal-khaki", "-quality", "85", file.string()});
        ASSERT_EQ(made.exit_code, 0) << made.output;
        auto sent = run_process(
            {"curl", "-sS", "-T", file.string(), "ftp://127.0.0.1:" + std::to_string(port) + "/" + name});
        ASSERT_EQ(sent.exit_code, 0) << sent.output;
    }
    // The first forward-log entry of source with the status, once it is there.
    std::optional<json> forward_entry(const std::string& source, const std::string& status) {
        std::optional<json> found;
        eventually(
            [&] {
                for (const auto& e : host->payloads("forward-log-added"))
                    if (e["source_filename"] == source && e["status"] == status) found = e;
                return found.has_value();
            },
            60s);
        return found;
    }

    fs::path root() const { return dir / "root"; }

    TempDir dir;
    std::unique_ptr<HeadlessHost> host;
    unsigned short port = 0;
    json login;
};

// A certificate with its key in one PEM file, made by the openssl command;
// its SHA-256 fingerprint as openssl writes it.
std::string station_certificate(const fs::path& dir) {
    const auto made =
        run_process({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                     "-nodes", "-keyout", (dir / "station.key").string(), "-out",
                     (dir / "station.crt").string(), "-days", "30", "-subj", "/CN=localhost"});
    EXPECT_EQ(made.exit_code, 0) << made.output;
    write_file(dir / "station.pem", read_file(dir / "station.key") + read_file(dir / "station.crt"));
    const auto print = run_process(
        {"openssl", "x509", "-in", (dir / "station.crt").string(), "-noout", "-fingerprint", "-sha256"});
    const std::string prefix = "sha256 Fingerprint=";
    EXPECT_TRUE(print.output.starts_with(prefix)) << print.output;
    return print.output.substr(prefix.size(), 95);
}

std::vector<std::string> lines_of(const fs::path& file) {
    std::vector<std::string> lines;
    std::istringstream in(fs::exists(file) ? read_file(file) : "");
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

}  // namespace

// The user confirmed the station's certificate; later a plain server answers
// at the station's address (another computer took it over, or someone on the
// network). Whatever the FTPS choice, it gets neither the login nor a picture.
TEST(BadInputStation, APlainServerAtAConfirmedStationGetsNoLoginAndNoPicture) {
    TempDir station_dir;
    fs::create_directories(station_dir.path() / "files");
    const std::string print = station_certificate(station_dir.path());
    const unsigned short station_port = free_port();
    auto station = std::make_unique<Station>(station_dir.path() / "files", kStationUser, kStationPassword,
                                             station_port, 0, (station_dir.path() / "station.pem").string());
    ASSERT_TRUE(station->ready());
    Service s(station_port);
    s.ok("set_forward_tls", {{"mode", "when_offered"}});
    const json shown = s.ok("test_forward_connection", s.login);
    EXPECT_EQ(shown, (json{{"tls", true}, {"fingerprint", print}, {"unconfirmed", true}}));
    s.ok("trust_forward_certificate", {{"ip", "127.0.0.1"}, {"port", station_port}, {"fingerprint", print}});
    s.ok("start_server");
    s.upload("FIRST.JPG");
    ASSERT_TRUE(s.forward_entry("FIRST.JPG", "completed"));
    EXPECT_TRUE(fs::exists(station_dir.path() / "files" / "FIRST.jpg") ||
                fs::exists(station_dir.path() / "files" / "FIRST.JPG"));

    // The station goes; a plain server that writes down every line takes its port.
    station.reset();
    const fs::path heard = station_dir.path() / "heard.txt";
    FakeStation plain("record", heard.string(), station_port);
    ASSERT_TRUE(plain.ready());
    const char* modes[] = {"when_offered", "required", "off"};
    for (const char* mode : modes) {
        SCOPED_TRACE(mode);
        s.ok("set_forward_tls", {{"mode", mode}});
        const std::string name = std::string("AFTER_") + mode + ".JPG";
        s.upload(name);
        auto refused = s.forward_entry(name, "retrying");
        ASSERT_TRUE(refused);
        EXPECT_TRUE((*refused)["message"].get<std::string>().starts_with(
            "転送先が FTPS に応じません（502 not here）"))
            << refused->dump();
        // The connection test says the same and sends nothing either.
        const json tested = s.host->call("test_forward_connection", s.login, 60s);
        EXPECT_TRUE(tested.value("error", "").starts_with("転送先が FTPS に応じません")) << tested.dump();
    }
    s.ok("set_forward_enabled", {{"enabled", false}});
    const auto lines = lines_of(heard);
    ASSERT_FALSE(lines.empty());
    std::size_t other = 0;
    for (const auto& line : lines) {
        EXPECT_EQ(line, "AUTH TLS");
        other += line != "AUTH TLS";
    }
    const std::string all = read_file(heard);
    EXPECT_EQ(all.find(kStationUser), std::string::npos);
    EXPECT_EQ(all.find(kStationPassword), std::string::npos);
    std::printf(
        "\nplain server at the confirmed station: %zu command lines heard over %zu settings, %zu of them "
        "other than AUTH TLS; login name and password heard: %s\n",
        lines.size(), std::size(modes), other,
        all.find(kStationPassword) == std::string::npos && all.find(kStationUser) == std::string::npos
            ? "no"
            : "YES");
}

// A station whose 530 holds an ESC sequence, a bare CR that would start a
// forged line, and a terminal title: disarmed in the log file, in the forward
// log the page shows and in the connection test's answer.
TEST(BadInputStation, StationRepliesAreDisarmedInTheLogAndTheForwardLog) {
    FakeStation evil("evil530");
    ASSERT_TRUE(evil.ready());
    Service s(evil.port());
    s.ok("start_server");
    s.upload("EVIL.JPG");
    auto entry = s.forward_entry("EVIL.JPG", "retrying");
    ASSERT_TRUE(entry) << json(s.host->events()).dump() << s.host->stderr_text();
    const std::string escaped =
        "530 no\\x1B[2J\\x0D2026-12-14 [info] forwarded IMG_0001.jpg\\x1B]0;owned\\x07";
    const std::string message = (*entry)["message"];
    const std::string refused =
        "FTPログイン失敗: " + norvelle::advised(norvelle::KnownFailure::LoginRefused, escaped);
    EXPECT_TRUE(message.starts_with(refused)) << message;
    const json tested = s.host->call("test_forward_connection", s.login, 60s);
    EXPECT_EQ(tested.value("error", ""), refused) << tested.dump();
    s.ok("set_forward_enabled", {{"enabled", false}});
    ASSERT_TRUE(eventually([&] { return s.host->stderr_text().find(escaped) != std::string::npos; }, 20s))
        << s.host->stderr_text();
    const std::string log = s.host->stderr_text();
    std::size_t raw = 0;
    for (char c : log) raw += c == '\x1b' || c == '\x07' || c == '\r';
    EXPECT_EQ(raw, 0u);
    EXPECT_EQ(log.find("\r2026-12-14"), std::string::npos);
    std::printf(
        "\nstation reply with ESC, BEL and a bare CR: %zu raw control bytes in the log file; the forward log "
        "and the connection test show it escaped\n",
        raw);
}
