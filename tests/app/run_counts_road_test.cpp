// The run's counts on the real road: norvelle-headless receives real uploads
// (curl as the camera) and forwards to a real station (pyftpdlib), and
// get_run_summary and run-summary-changed say what became of each picture,
// once per picture whatever its log rows.
#include <gtest/gtest.h>

#include <array>

#include "support/eventually.hpp"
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

namespace {

fs::path samples() {
    return samples_dir();
}

class RunCounts : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(fs::is_directory(samples())) << "the camera samples are missing: " << samples();
        fs::create_directories(dir / "station");
        fs::create_directories(dir / "home" / "Pictures");
        station = std::make_unique<Station>(dir / "station");
        ASSERT_TRUE(station->ready());
        station_port = station->port();
        port = free_port();
        host = std::make_unique<HeadlessHost>(HeadlessHost::Env{
            {"XDG_DATA_HOME", (dir / "data").string()}, {"HOME", (dir / "home").string()}, {"DISPLAY", ""}});
        ok("set_port", {{"port", port}});
        ok("set_dest_folder", {{"folder", host_path(dir / "home" / "Pictures")}});
        ok("set_forward_settings",
           {{"ip", "127.0.0.1"}, {"port", station_port}, {"username", ""}, {"enabled", true}});
    }
    void TearDown() override {
        if (host) ok("stop_server");
    }

    json ok(const std::string& command, json args = json::object()) {
        return expect_ok(*host, command, std::move(args));
    }
    void upload(const fs::path& local, const std::string& remote) {
        const auto done = run_process(
            {"curl", "-sS", "-T", local.string(), "ftp://127.0.0.1:" + std::to_string(port) + "/" + remote});
        ASSERT_EQ(done.exit_code, 0) << done.output;
    }
    // A JPEG large enough to be forwarded, of its own colour.
    fs::path picture(const std::string& name, int shade) {
        const fs::path file = dir / name;
        const auto made = run_process(
            {"convert", "-size", "1600x1200", "xc:rgb(" + std::to_string(shade) + ",90,160)", file.string()});
        EXPECT_EQ(made.exit_code, 0) << made.output;
        return file;
    }
    json summary() { return ok("get_run_summary"); }
    // Waits until the counts are these: received, sent, waiting, not sent, failing.
    bool counts_become(std::array<int, 5> want, std::chrono::milliseconds limit = 30s) {
        return eventually(
            [&] {
                const json s = summary();
                return s["received"] == want[0] && s["sent"] == want[1] && s["waiting"] == want[2] &&
                       s["not_sent"] == want[3] && s["failing"] == want[4];
            },
            limit);
    }
    int retries() {
        int n = 0;
        for (const auto& e : host->payloads("forward-log-added")) n += e["status"] == "retrying";
        return n;
    }

    TempDir dir;
    std::unique_ptr<Station> station;
    std::unique_ptr<HeadlessHost> host;
    unsigned short port = 0, station_port = 0;
};

}  // namespace

TEST_F(RunCounts, EachPictureCountsOnceForWhatBecameOfIt) {
    ok("start_server");
    const fs::path a = picture("a.jpg", 10);
    upload(a, "DSC00001.JPG");
    // Too small to show at the station, a movie: received, not sent.
    upload(samples() / "jpeg/gps/exiv2_FurnaceCreekInn.jpg", "small.jpg");
    const fs::path movie = dir / "C0001.MP4";
    write_file(movie, std::string("\0\0\0\x18"
                                  "ftypXAVC\0\0\0\0XAVCmp42",
                                  24) +
                          std::string("\0\x04\0\x08mdat", 8) + std::string(65528, 'v'));
    upload(movie, "C0001.MP4");
    // A damaged RAW file gives no preview, whatever the tries.
    write_file(dir / "broken.CR3", std::string(40000, 'x'));
    upload(dir / "broken.CR3", "IMG_0001.CR3");
    ASSERT_TRUE(counts_become({4, 1, 0, 3, 0})) << summary().dump();
    EXPECT_EQ(summary()["state"], "all_sent");

    // The same bytes again are the same picture; a new version of a name is a new one.
    upload(a, "DSC00001.JPG");
    upload(picture("b.jpg", 200), "DSC00001.JPG");
    upload(picture("c.jpg", 120), "DSC00002.JPG");
    ASSERT_TRUE(counts_become({6, 3, 0, 3, 0})) << summary().dump();

    // The page hears the same as it asks, once the last change was sent.
    ASSERT_TRUE(eventually([&] {
        const auto heard = host->payloads("run-summary-changed");
        return !heard.empty() && heard.back() == summary();
    })) << summary().dump();
    const json s = summary();
    EXPECT_EQ(s["forward_enabled"], true);
    EXPECT_EQ(s["reason"], "");
    EXPECT_GE(s["run"], 1);
}

TEST_F(RunCounts, APictureRetriedManyTimesIsOneFailingPictureUntilItIsSent) {
    station.reset();  // the station is away; its port kept so nothing else takes it
    PortHold gone(station_port);
    ok("start_server");
    upload(picture("a.jpg", 30), "DSC00001.JPG");
    ASSERT_TRUE(counts_become({1, 0, 0, 0, 1})) << summary().dump();
    EXPECT_EQ(summary()["state"], "failing");
    EXPECT_NE(summary()["reason"], "");
    // Attempts go on (retry now ends each pause); still one picture, failing.
    ok("retry_forward_now");
    ASSERT_TRUE(eventually([&] { return retries() >= 2; }, 20s));
    EXPECT_TRUE(counts_become({1, 0, 0, 0, 1})) << summary().dump();

    gone.release();
    station = std::make_unique<Station>(dir / "station", "", "", station_port);
    ASSERT_TRUE(station->ready());
    ok("retry_forward_now");
    ASSERT_TRUE(counts_become({1, 1, 0, 0, 0})) << summary().dump();
    EXPECT_EQ(summary()["state"], "all_sent");
    EXPECT_EQ(summary()["reason"], "");
}

TEST_F(RunCounts, TwoHundredPicturesAddUpAndANewRunStartsFromNothing) {
    ok("start_server");
    const fs::path one = picture("one.jpg", 60);
    // 200 files in one curl session, as a camera's burst over one connection.
    std::string names;
    for (int i = 0; i < 200; ++i) {
        const fs::path file = dir / "burst" / ("DSC" + std::to_string(10000 + i) + ".JPG");
        fs::create_directories(file.parent_path());
        fs::copy_file(one, file);
        names += (i ? "," : "") + file.string();
    }
    const auto sent = run_process(
        {"curl", "-sS", "-T", "{" + names + "}", "ftp://127.0.0.1:" + std::to_string(port) + "/"}, 120s);
    ASSERT_EQ(sent.exit_code, 0) << sent.output;
    ASSERT_TRUE(counts_become({200, 200, 0, 0, 0}, 120s)) << summary().dump();
    EXPECT_EQ(std::distance(fs::directory_iterator(dir / "station"), fs::directory_iterator()), 200);

    const auto run = summary()["run"];
    ok("stop_server");
    ok("start_server");
    ASSERT_TRUE(eventually([&] { return summary()["run"] != run; }));
    EXPECT_TRUE(counts_become({0, 0, 0, 0, 0}, 1s)) << summary().dump();
}
