// Crash safety: the host is killed with SIGKILL at random moments while a
// camera uploads and the station receives, then started again, several rounds.
// At the end the station holds exactly one complete copy of every picture and
// the history says processed for each.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <random>

#include "support/headless.hpp"
#include "support/process.hpp"
#include "support/stations.hpp"
#include "support/temp_dir.hpp"

using namespace norvelle::test;
namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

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
    const HeadlessHost::Env env = {
        {"XDG_DATA_HOME", (dir / "data").string()}, {"HOME", (dir / "home").string()}, {"DISPLAY", ""}};
    {
        HeadlessHost setup(env);
        ASSERT_TRUE(setup.call("set_port", {{"port", port}}).contains("ok"));
        ASSERT_TRUE(
            setup
                .call("set_forward_settings",
                      {{"ip", "127.0.0.1"}, {"port", station.port()}, {"username", ""}, {"enabled", true}})
                .contains("ok"));
    }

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
    const fs::path history_file = dir / "data" / "jp.quorlis.norvelle" / "transfer-history.json";
    auto all_processed = [&] {
        if (!fs::exists(history_file)) return false;
        const json h = json::parse(read_file(history_file), nullptr, false);
        if (h.is_discarded()) return false;
        int done = 0;
        for (auto& [path, record] : h.items()) done += record["processed"].get<bool>();
        return done == kFiles && h.size() == static_cast<std::size_t>(kFiles);
    };
    const auto deadline = std::chrono::steady_clock::now() + 120s;
    while (!all_processed() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(200ms);
    ASSERT_TRUE(all_processed()) << read_file(history_file);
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
