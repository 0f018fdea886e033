// Crash safety: the host is killed with SIGKILL at random moments while a
// camera uploads and the station receives, then started again, several rounds.
// At the end the station holds exactly one complete copy of every picture and
// the history says processed for each.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <map>
#include <random>
#include <set>

#include "base/text.hpp"
#include "support/headless.hpp"
#include "support/history_records.hpp"
#include "support/process.hpp"
#include "support/stations.hpp"
#include "support/temp_dir.hpp"

using namespace norvelle::test;
namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

namespace {

HeadlessHost::Env host_env(const fs::path& dir) {
    return {{"XDG_DATA_HOME", (dir / "data").string()}, {"HOME", (dir / "home").string()}, {"DISPLAY", ""}};
}

// The settings every run of the test starts with: the camera's port, and
// forwarding on to the station.
bool configure(const HeadlessHost::Env& env, unsigned short port, const Station& station) {
    HeadlessHost setup(env);
    return setup.call("set_port", {{"port", port}}).contains("ok") &&
           setup
               .call("set_forward_settings",
                     {{"ip", "127.0.0.1"}, {"port", station.port()}, {"username", ""}, {"enabled", true}})
               .contains("ok");
}

}  // namespace

TEST(CrashSafety, KilledAtRandomMomentsNothingIsLostOrSentTwice) {
    const int kFiles = 30;
    const int kRounds = std::getenv("NORVELLE_SOAK") ? 20 : 5;
    TempDir dir;
    fs::create_directories(dir / "camera");
    fs::create_directories(dir / "station");
    fs::create_directories(dir / "home" / "Pictures");

    // Distinct pictures large enough to be forwarded: one upright JPEG with a
    // different tail after its end marker each (sent unchanged, tail included).
    auto made = run_process({"convert", "-size", "1200x1000", "gradient:orange-navy", "-quality", "85",
                             (dir / "base.jpg").string()});
    ASSERT_EQ(made.exit_code, 0) << made.output;
    const std::string base = read_file(dir / "base.jpg");
    std::vector<std::string> pictures;
    for (int i = 0; i < kFiles; ++i) {
        pictures.push_back(base + "picture " + std::to_string(i) +
                           std::string(250'000 + i * 997, char('a' + i % 26)));
        char name[32];
        std::snprintf(name, sizeof name, "IMG_%04d.JPG", i);
        write_file(dir / "camera" / name, pictures.back());
    }

    Station station(dir / "station");
    ASSERT_TRUE(station.ready());
    const unsigned short port = free_port();
    const HeadlessHost::Env env = host_env(dir.path());
    ASSERT_TRUE(configure(env, port, station));

    BackgroundProcess camera({"/usr/bin/python3", (support_dir() / "persistent_camera.py").string(),
                              "127.0.0.1", std::to_string(port), (dir / "camera").string(), "0.2"},
                             0ms);
    std::mt19937 random(20261214);
    std::uniform_int_distribution<int> lifetime_ms(300, 2500);
    for (int round = 0; round < kRounds; ++round) {
        HeadlessHost host(env);
        host.call("start_server");
        std::this_thread::sleep_for(std::chrono::milliseconds(lifetime_ms(random)));
        ::kill(host.pid(), SIGKILL);  // no stop, no flush: the process just ends
    }

    // A last run that is left to finish its work.
    HeadlessHost host(env);
    ASSERT_TRUE(host.call("start_server").contains("ok"));
    const fs::path data = dir / "data" / "jp.quorlis.norvelle";
    auto all_processed = [&] {
        const json h = read_history(data);
        int done = 0;
        for (auto& [path, record] : h.items()) done += record["processed"].get<bool>();
        return done == kFiles && h.size() == static_cast<std::size_t>(kFiles);
    };
    const auto deadline = std::chrono::steady_clock::now() + 120s;
    while (!all_processed() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(200ms);
    ASSERT_TRUE(all_processed()) << read_history(data).dump();
    ASSERT_TRUE(host.call("stop_server").contains("ok"));

    // Exactly one complete copy of each picture; partial files of cut-off
    // attempts may stand beside them under other names.
    std::map<std::string, int> copies;
    int partial = 0;
    for (const auto& entry : fs::directory_iterator(dir / "station")) {
        const std::string content = read_file(entry.path());
        auto it = std::find(pictures.begin(), pictures.end(), content);
        if (it == pictures.end()) {
            ++partial;
            continue;
        }
        ++copies[std::to_string(it - pictures.begin())];
    }
    for (int i = 0; i < kFiles; ++i) EXPECT_EQ(copies[std::to_string(i)], 1) << "picture " << i;
    std::cout << "rounds " << kRounds << ", pictures " << kFiles << ", partial files at the station "
              << partial << "\n";
}

// The same with a season behind it: 100,000 finished records carried over
// from the history file of earlier versions, then a burst from four cameras at
// once while the host is killed at random moments (the first time while it
// may still be carrying the history over). At the end every old record is as
// it was, every new picture is processed, and the station holds one complete
// copy of each.
TEST(CrashSafety, KilledDuringABurstWithALargeHistoryNothingIsLostOrSentTwice) {
    const bool soak = std::getenv("NORVELLE_SOAK") != nullptr;
    const int kCameras = 4, kPerCamera = soak ? 25 : 8, kRounds = soak ? 12 : 4;
    const std::size_t kRecords = 100'000;
    TempDir dir;
    fs::create_directories(dir / "station");
    fs::create_directories(dir / "home" / "Pictures");
    const fs::path data = dir / "data" / "jp.quorlis.norvelle";

    auto made = run_process({"convert", "-size", "1100x1000", "gradient:teal-maroon", "-quality", "85",
                             (dir / "base.jpg").string()});
    ASSERT_EQ(made.exit_code, 0) << made.output;
    const std::string base = read_file(dir / "base.jpg");
    std::map<std::string, std::string> pictures;  // name → bytes
    for (int c = 0; c < kCameras; ++c) {
        fs::create_directories(dir / ("camera" + std::to_string(c)));
        for (int i = 0; i < kPerCamera; ++i) {
            char name[32];
            std::snprintf(name, sizeof name, "C%d_%04d.JPG", c, i);
            const std::string bytes = base + name + std::string(200'000 + (c * kPerCamera + i) * 991, 'x');
            write_file(dir / ("camera" + std::to_string(c)) / name, bytes);
            pictures[name] = bytes;
        }
    }

    // The season: pictures of earlier days, all done, half of them reserved at the station.
    norvelle::TransferHistory::Records season;
    for (std::size_t i = 0; i < kRecords; ++i) {
        norvelle::Record r{norvelle::FileVersion{3'000'000 + i, 1'760'000'000 + i, 0, i * 2654435761u}, true,
                           true, true, std::nullopt};
        if (i % 2)
            r.reservation = norvelle::Reservation{{"127.0.0.1", 21, ""}, "S_" + std::to_string(i) + ".jpg"};
        season[norvelle::path_from_text(
            host_path(dir / "home" / "Pictures" / "season" / ("S_" + std::to_string(i) + ".CR3")))] = r;
    }
    write_file(data / norvelle::kHistoryJsonName, *norvelle::TransferHistory::serialize(season));

    Station station(dir / "station");
    ASSERT_TRUE(station.ready());
    const unsigned short port = free_port();
    const HeadlessHost::Env env = host_env(dir.path());
    ASSERT_TRUE(configure(env, port, station));

    std::vector<std::unique_ptr<BackgroundProcess>> cameras;
    for (int c = 0; c < kCameras; ++c)
        cameras.push_back(std::make_unique<BackgroundProcess>(
            std::vector<std::string>{"/usr/bin/python3", (support_dir() / "persistent_camera.py").string(),
                                     "127.0.0.1", std::to_string(port),
                                     (dir / ("camera" + std::to_string(c))).string(), "0.05"},
            0ms));
    std::mt19937 random(20270103);
    std::uniform_int_distribution<int> lifetime_ms(200, 2000);
    for (int round = 0; round < kRounds; ++round) {
        HeadlessHost host(env);
        if (round == 0)
            host.send_line(R"({"id":1,"command":"start_server"})");  // killed whatever it is doing
        else
            host.call("start_server", json::object(), 120s);
        std::this_thread::sleep_for(std::chrono::milliseconds(lifetime_ms(random)));
        ::kill(host.pid(), SIGKILL);
    }

    HeadlessHost host(env);
    ASSERT_TRUE(host.call("start_server", json::object(), 120s).contains("ok"));
    // Every picture at the station first (cheap to look at), then the history.
    auto at_station = [&] {
        std::set<std::string> seen;
        for (const auto& entry : fs::directory_iterator(dir / "station"))
            for (const auto& [name, bytes] : pictures)
                if (fs::file_size(entry.path()) == bytes.size() && read_file(entry.path()) == bytes)
                    seen.insert(name);
        return seen.size() == pictures.size();
    };
    auto deadline = std::chrono::steady_clock::now() + 180s;
    while (!at_station() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(500ms);
    ASSERT_TRUE(at_station());
    json h;
    auto all_processed = [&] {
        h = read_history(data);
        for (const auto& [name, bytes] : pictures) {
            // The default destination: the program's folder in Pictures.
            const std::string key = host_path(dir / "home" / "Pictures" / "Norvelle" / name);
            if (!h.contains(key) || !h[key]["processed"].get<bool>()) return false;
        }
        return true;
    };
    deadline = std::chrono::steady_clock::now() + 60s;
    while (!all_processed() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1s);
    ASSERT_TRUE(all_processed());
    ASSERT_TRUE(host.call("stop_server").contains("ok"));

    // The season as it was, record for record, and nothing but it and the burst.
    EXPECT_EQ(h.size(), kRecords + pictures.size());
    const json expected = json::parse(*norvelle::TransferHistory::serialize(season));
    std::size_t differ = 0;
    for (const auto& [key, record] : expected.items())
        if (!h.contains(key) || h[key] != record) ++differ;
    EXPECT_EQ(differ, 0u);
    EXPECT_FALSE(fs::exists(data / norvelle::kHistoryJsonName));
    EXPECT_TRUE(fs::exists(data / norvelle::kHistoryImportedName));

    std::map<std::string, int> copies;
    int partial = 0;
    for (const auto& entry : fs::directory_iterator(dir / "station")) {
        const std::string content = read_file(entry.path());
        bool whole = false;
        for (const auto& [name, bytes] : pictures)
            if (content == bytes) ++copies[name], whole = true;
        partial += !whole;
    }
    for (const auto& [name, bytes] : pictures) EXPECT_EQ(copies[name], 1) << name;
    std::cout << "rounds " << kRounds << ", history " << kRecords << " records, pictures " << pictures.size()
              << " from " << kCameras << " cameras, partial files at the station " << partial << "\n";
}
