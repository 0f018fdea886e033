// Load: eight cameras (ftplib and curl) upload at once with forwarding on to a
// real station; then 300 idle logged-in connections while four cameras upload.
// Nothing may be lost, sent twice or logged twice. Prints files per second,
// the host's peak resident memory and the longest event delay.
#include "soak_rig.hpp"

using namespace norvelle::test;
using namespace norvelle::test::soak;

namespace {

struct Figures {
    std::size_t files;
    double seconds;
    double peak_mib;
    double worst_delay_ms;
};

void print(const char* shape, const Figures& f) {
    std::printf("[load] %-34s files %5zu  %6.1f files/s  peak RSS %6.1f MiB  longest event delay %6.0f ms\n",
                shape, f.files, f.files / f.seconds, f.peak_mib, f.worst_delay_ms);
}

// Runs `cameras` cameras at once, each uploading its own files, and waits
// until every file is received and forwarded.
Figures run_cameras(Rig& rig, const fs::path& dir, int cameras, int per_camera,
                    const std::vector<fs::path>& pool, std::vector<fs::path>& all, int first_camera = 0) {
    std::vector<std::vector<fs::path>> files;
    for (int c = 0; c < cameras; ++c) files.push_back(camera_files(dir, first_camera + c, per_camera, pool));
    const std::size_t before = all.size();
    for (const auto& f : files) all.insert(all.end(), f.begin(), f.end());

    const auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> threads;
    std::vector<ProcessResult> results(cameras);
    for (int c = 0; c < cameras; ++c)
        threads.emplace_back([&, c] { results[c] = upload(c % 2 == 1, rig.port(), files[c]); });
    for (auto& t : threads) t.join();
    for (int c = 0; c < cameras; ++c) {
        EXPECT_EQ(results[c].exit_code, 0) << results[c].output;
        EXPECT_EQ(results[c].output.find("ERROR"), std::string::npos) << results[c].output;
    }
    EXPECT_TRUE(rig.wait_settled(all.size(), std::chrono::seconds(120 + all.size() * 2)))
        << "received " << rig.events("transfer-log-added").size() << ", forwarded "
        << rig.forward_outcomes().size() << " of " << all.size();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return {all.size() - before, seconds, rig.peak_rss_mib(), rig.longest_event_delay_ms()};
}

}  // namespace

TEST(Load, EightCamerasAtOnceNothingLostNothingTwice) {
    const int per_camera = long_form() ? 300 : 6;
    TempDir dir;
    const auto pool = picture_pool(dir.path(), 24);
    Rig rig(dir.path());
    rig.configure_and_start();
    std::vector<fs::path> all;
    const auto figures = run_cameras(rig, dir.path(), 8, per_camera, pool, all);
    print("8 cameras, forwarding on", figures);
    expect_nothing_lost(rig, all);
}

TEST(Load, ThreeHundredIdleConnectionsBesideFourUploadingCameras) {
    const int per_camera = long_form() ? 100 : 5;
    TempDir dir;
    const auto pool = picture_pool(dir.path(), 8);
    Rig rig(dir.path());
    rig.configure_and_start();
    BackgroundProcess idle(
        {"/usr/bin/python3", (fs::path(NORVELLE_SOURCE_DIR_DEFAULT) / "tests/soak/idle_clients.py").string(),
         "127.0.0.1", std::to_string(rig.port()), kUser, kPassword, "300"},
        std::chrono::seconds(60));
    ASSERT_TRUE(idle.ready()) << "300 idle clients could not log in";
    std::vector<fs::path> all;
    const auto figures = run_cameras(rig, dir.path(), 4, per_camera, pool, all);
    print("4 cameras beside 300 idle sessions", figures);
    expect_nothing_lost(rig, all);
}
