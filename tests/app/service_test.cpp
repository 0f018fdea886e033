// The service's log and wake-up as the page sees them, on a Core of its own
// (settings in a temporary data folder, the session keyring).
#include "app/service.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "support/recording_host.hpp"
#include "support/run_task.hpp"
#include "support/temp_dir.hpp"

using namespace norvelle;
using namespace norvelle::test;
namespace fs = std::filesystem;

namespace {

class Service : public ::testing::Test {
  protected:
    void SetUp() override {
        ::setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
        ::setenv("HOME", (dir / "home").c_str(), 1);
        core = std::make_unique<Core>(runtime, host, make_system_credential_store());
    }
    std::vector<RecordingHost::Event> log() { return host.events("forward-log-added"); }
    rt::Task<void> warn(std::string name, std::optional<std::string> message) {
        co_await add_forward_log(
            *core,
            ForwardLogEntry{
                0, name + ".CR3", name + ".jpg", 1, ForwardLogStatus::Warning, std::move(message), {}});
    }

    TempDir dir;
    rt::Runtime runtime{2, 2};
    RecordingHost host;
    std::unique_ptr<Core> core;
};

}  // namespace

TEST_F(Service, LogKeepsTheNewestFiveHundredAndNeverReusesIds) {
    for (int i = 0; i < 501; ++i) run_task(runtime, warn("a", "small"));
    auto ids = run_task(runtime, [](Core& c) -> rt::Task<std::pair<std::uint64_t, std::uint64_t>> {
        auto guard = co_await c.state().lock.lock();
        co_return std::pair{c.state().forward_logs.front().id, c.state().forward_logs.back().id};
    }(*core));
    EXPECT_EQ(ids, (std::pair<std::uint64_t, std::uint64_t>{2, 501}));
    run_task(runtime, warn("b", std::nullopt));
    EXPECT_EQ(log().back().payload["id"], 502);
    EXPECT_TRUE(log().back().payload["message"].is_null());
    EXPECT_EQ(log()[0].payload.dump().substr(0, 18), R"({"dest_filename":")");  // keys in sorted order
}

TEST_F(Service, RetryNowNeedsARunningService) {
    auto refused = run_task(runtime, retry_forward_now(*core));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "転送サービスが起動していません");
}

TEST_F(Service, AStartRefusedAsRunningLeavesTheRunningSaveAlone) {
    fs::create_directories(dir / "received");
    run_task(runtime, [](Core& c, std::string dest) -> rt::Task<void> {
        auto guard = co_await c.state().lock.lock();
        c.state().dest_folder = dest;
        c.state().port = 0;  // any free port
    }(*core, (dir / "received").string()));
    ASSERT_TRUE(run_task(runtime, start_server(*core)));
    // A save of the running service in flight: its temporary file, named with this process's id.
    const fs::path in_flight = dir / "data" / "jp.quorlis.norvelle" /
                               ("transfer-history." + std::to_string(::getpid()) + "-999.tmp");
    fs::create_directories(in_flight.parent_path());
    std::ofstream(in_flight) << "{}";
    ASSERT_TRUE(fs::exists(in_flight));
    for (auto start : {start_server, start_hot_folder}) {
        auto refused = run_task(runtime, start(*core));
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().message, "受信サービスは既に起動中です");
        EXPECT_TRUE(fs::exists(in_flight));
    }
    EXPECT_TRUE(run_task(runtime, stop_service(*core)));
}
