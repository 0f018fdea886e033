// Quitting and starting again on a Core of its own (settings and history in a
// temporary data folder, the session keyring): what still waits to be sent,
// the mark that an intake was running, and the start-up switch.
#include "app/lifecycle.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app/commands.hpp"
#include "app/service.hpp"
#include "history/transfer_history.hpp"
#include "support/eventually.hpp"
#include "support/process.hpp"
#include "support/recording_host.hpp"
#include "support/run_task.hpp"
#include "support/temp_dir.hpp"

using namespace norvelle;
using namespace norvelle::test;
namespace fs = std::filesystem;

namespace {

class Lifecycle : public ::testing::Test {
  protected:
    void SetUp() override {
        ::setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
        ::setenv("HOME", (dir / "home").c_str(), 1);
        fs::create_directories(dir / "home");
        fs::create_directories(dest());
        dest_real = fs::canonical(dest());
        new_core();
    }
    // A Core as a fresh start of the program builds it from the data folder.
    void new_core() {
        core.reset();
        core = std::make_unique<Core>(runtime, host, make_system_credential_store());
        run_task(runtime, [](Core& c, std::string dest) -> rt::Task<void> {
            auto guard = co_await c.state().lock.lock();
            c.state().dest_folder = dest;
            c.state().hot_folder = dest;
        }(*core, dest().string()));
    }
    fs::path dest() const { return dir / "home" / "Pictures" / "shoot"; }
    fs::path data() const { return dir / "data" / "jp.quorlis.norvelle"; }
    nlohmann::json settings() const { return nlohmann::json::parse(read_file(data() / "settings.json")); }

    CommandResult command(const std::string& name, Json args = Json::object()) {
        return run_task(runtime, run_command(*core, name, std::move(args)));
    }
    Json ok(const std::string& name, Json args = Json::object()) {
        auto result = command(name, std::move(args));
        EXPECT_TRUE(result) << name << ": " << (result ? "" : result.error().message);
        return result ? *result : Json();
    }
    std::size_t unsent() {
        auto count = ok("count_unsent");
        return count.is_object() ? count["unsent_count"].get<std::size_t>() : 9999;
    }

    TempDir dir;
    fs::path dest_real;
    rt::Runtime runtime{2, 2};
    RecordingHost host;
    std::unique_ptr<Core> core;
};

}  // namespace

TEST_F(Lifecycle, NothingWaitsBeforeAnyHistoryAndAskingMakesNone) {
    EXPECT_EQ(unsent(), 0u);
    EXPECT_FALSE(fs::exists(data() / kHistoryFileName));
}

// Only uploads confirmed whole and not yet done with count, and only those
// below the folder the chosen intake receives in.
TEST_F(Lifecycle, CountsTheConfirmedUnfinishedPicturesBelowTheChosenFolder) {
    const fs::path other = fs::canonical(dir / "home") / "elsewhere";
    fs::create_directories(other);
    {
        auto history = TransferHistory::load(data(), runtime.blocking_pool());
        ASSERT_TRUE(history);
        struct Entry {
            fs::path file;
            bool confirmed;
            bool processed;
        };
        const Entry entries[] = {
            {dest_real / "DSC0001.JPG", true, false},           // waits
            {dest_real / "day2" / "DSC0002.ARW", true, false},  // waits, in a subfolder
            {dest_real / "DSC0003.JPG", true, true},            // sent
            {dest_real / "DSC0004.JPG", false, false},          // upload never finished
            {other / "DSC0005.JPG", true, false},               // another folder's
        };
        std::uint64_t n = 0;
        for (const auto& e : entries) {
            const FileVersion v{100 + n, 1'765'000'000, 0, 7 + n};
            ++n;
            ASSERT_TRUE((*history)->confirm(e.file, v, e.confirmed));
            if (e.processed) ASSERT_TRUE((*history)->mark_processed(e.file, v.size, v.hash));
        }
    }
    EXPECT_EQ(unsent(), 2u);
    // The hot folder mode receives below its own folder.
    run_task(runtime, [](Core& c, std::string folder) -> rt::Task<void> {
        auto guard = co_await c.state().lock.lock();
        c.state().mode = IntakeMode::HotFolderMode;
        c.state().hot_folder = folder;
    }(*core, other.string()));
    EXPECT_EQ(unsent(), 1u);
}

// A picture the station never took: counted while the service runs (from the
// run's own history) and still after the stop; the running mark follows the
// intake into settings.json.
TEST_F(Lifecycle, AnUploadTheStationRefusedStaysCountedAndTheRunningMarkFollowsTheIntake) {
    const unsigned short station_port = free_port();
    PortHold station(station_port);  // refuses every connection
    const unsigned short ftp_port = free_port();
    run_task(runtime, [](Core& c, std::uint16_t ftp, std::uint16_t station) -> rt::Task<void> {
        auto guard = co_await c.state().lock.lock();
        c.state().port = ftp;
        c.state().forward_ip = "127.0.0.1";
        c.state().forward_port = station;
        c.state().forward_enabled = true;
    }(*core, ftp_port, station_port));
    const fs::path picture = dir / "DSC0100.JPG";
    ASSERT_EQ(run_process({"convert", "-size", "1600x1200", "xc:#3366cc", "-quality", "90", picture.string()})
                  .exit_code,
              0);

    EXPECT_EQ(unsent(), 0u);
    ASSERT_TRUE(ok("start_server").is_null());
    EXPECT_EQ(settings()[kIntakeRunningKey], true);
    const auto upload = run_process({"curl", "-sS", "--max-time", "30", "-T", picture.string(),
                                     fmt::format("ftp://127.0.0.1:{}/", ftp_port)});
    ASSERT_EQ(upload.exit_code, 0) << upload.output;
    EXPECT_TRUE(eventually([&] { return unsent() == 1; }));
    // The station is tried and refuses: the picture still waits.
    EXPECT_TRUE(eventually([&] {
        for (const auto& e : host.events("forward-log-added"))
            if (e.payload["status"] != "sending") return true;
        return false;
    }));
    EXPECT_EQ(unsent(), 1u);

    ASSERT_TRUE(ok("stop_server").is_null());
    EXPECT_EQ(settings()[kIntakeRunningKey], false);
    EXPECT_EQ(unsent(), 1u);
}

// What the page learns once it has loaded, from settings.json as the last
// run left it; the start-up start is offered to the first asking only.
TEST_F(Lifecycle, TheLaunchStateComesFromTheSettingsAndStartsOnlyOnce) {
    struct Case {
        const char* name;
        const char* file;
        bool resume;
        bool start_at_launch;
    };
    const Case cases[] = {
        {"a file of an earlier version", R"({"port": 2121})", false, false},
        {"quit while running", R"({"intake_running": true})", true, false},
        {"stopped, switch on", R"({"intake_running": false, "start_intake_at_launch": true})", false, true},
        {"values of the wrong type", R"({"intake_running": "yes", "start_intake_at_launch": 1})", false,
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(data() / "settings.json", c.file);
        new_core();
        const Json first = ok("get_launch_state");
        EXPECT_EQ(first["unsent_count"], 0);
        EXPECT_EQ(first["resume_offered"], c.resume);
        EXPECT_EQ(first["start_at_launch"], c.start_at_launch);
        EXPECT_EQ(first["start_now"], c.start_at_launch);
        EXPECT_EQ(ok("get_launch_state")["start_now"], false);
    }
}

TEST_F(Lifecycle, TheStartUpSwitchIsSavedAndReadByTheNextStart) {
    ASSERT_TRUE(ok("set_start_at_launch", {{"enabled", true}}).is_null());
    EXPECT_EQ(settings()[kStartAtLaunchKey], true);
    new_core();
    EXPECT_EQ(ok("get_launch_state")["start_at_launch"], true);

    ASSERT_TRUE(ok("set_start_at_launch", {{"enabled", false}}).is_null());
    new_core();
    EXPECT_EQ(ok("get_launch_state")["start_at_launch"], false);

    auto refused = command("set_start_at_launch", {{"enabled", "yes"}});
    ASSERT_FALSE(refused);
    EXPECT_EQ(settings()[kStartAtLaunchKey], false);
}
