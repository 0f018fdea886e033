// The service's log and wake-up as the page sees them, on a Core of its own
// (settings in a temporary data folder, the session keyring).
#include "app/service.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <fstream>
#include <functional>

#include "app/commands.hpp"
#include "support/eventually.hpp"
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
        fs::create_directories(dir / "home");
        core = std::make_unique<Core>(runtime, host, make_system_credential_store());
    }
    std::vector<RecordingHost::Event> log() { return host.events("forward-log-added"); }
    rt::Task<void> warn(std::string name, std::optional<std::string> message) {
        co_await add_forward_log(
            *core,
            ForwardLogEntry{
                0, name + ".CR3", name + ".jpg", 1, ForwardLogStatus::Warning, std::move(message), {}});
    }

    CommandResult command(const std::string& name, Json args = Json::object()) {
        return run_task(runtime, run_command(*core, name, std::move(args)));
    }
    void set_destination(const std::string& dest) {
        run_task(runtime, [](Core& c, std::string dest) -> rt::Task<void> {
            auto guard = co_await c.state().lock.lock();
            c.state().dest_folder = dest;
            c.state().port = 0;  // any free port
        }(*core, dest));
    }
    ServerStatus status() {
        return run_task(runtime, [](Core& c) -> rt::Task<ServerStatus> {
            auto guard = co_await c.state().lock.lock();
            co_return c.state().server_status;
        }(*core));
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

// A picture's folder opens only while it is still a folder below the folder
// the picture was received in, reached through folders alone. A camera that
// replaced it since by a file of its name (a program, on Windows) or by a
// link gets nothing opened and a reason.
TEST_F(Service, APictureFolderOpensOnlyWhileItIsAFolderBelowTheDestination) {
    const fs::path dest = dir / "dest";
    const fs::path outside = dir / "outside";
    fs::create_directories(outside / "b");
    const auto as_file = [](const fs::path& folder) {
        fs::remove_all(folder);
        write_file(folder, "@echo off\r\nstart calc\r\n");
    };
    const auto as_link = [&](const fs::path& folder) {
        fs::remove_all(folder);
        fs::create_directory_symlink(outside, folder);
    };
    const struct {
        const char* situation;
        fs::path picture;  // received there
        std::function<void(const fs::path& folder)> then;
        const char* refusal;  // empty: opened
    } cases[] = {
        {"a folder as received", dest / "Holiday" / "IMG_1.JPG", nullptr, ""},
        {"the destination itself", dest / "IMG_2.JPG", nullptr, ""},
        {"folders in folders", dest / "a" / "b" / "IMG_3.JPG", nullptr, ""},
        {"the folder replaced by a program of its name", dest / "Holiday.bat" / "IMG_4.JPG", as_file,
         "この写真のフォルダはフォルダではなくなっているため開きません: {}"},
        {"the folder replaced by a link out", dest / "Trip" / "IMG_5.JPG", as_link,
         "この写真のフォルダはリンクに置き換えられているため開きません: {}"},
        {"a folder above replaced by a link out", dest / "c" / "b" / "IMG_6.JPG",
         [&](const fs::path& folder) { as_link(folder.parent_path()); },
         "この写真のフォルダはリンクに置き換えられているため開きません: {}"},
        {"the folder gone", dest / "Gone" / "IMG_7.JPG", [](const fs::path& f) { fs::remove_all(f); },
         "この写真のフォルダはもうありません: {}"},
        {"a picture named outside the destination", dest / ".." / "outside" / "IMG_8.JPG", nullptr,
         "この写真のフォルダは保存先の外にあるため開きません: {}"},
    };
    for (const auto& c : cases) {
        write_file(c.picture, "picture");
        const fs::path folder = c.picture.parent_path();
        const ThumbnailRef thumbnail = core->thumbnails().make(c.picture, dest);
        if (c.then) c.then(folder);
        const auto before = host.opened().size();
        auto answer = command("open_picture_folder", Json{{"thumbnail_id", thumbnail->id()}});
        const auto opened = host.opened();
        if (std::string_view(c.refusal).empty()) {
            ASSERT_TRUE(answer) << c.situation << ": " << answer.error().message;
            EXPECT_EQ((*answer)["folder"], folder.string()) << c.situation;
            ASSERT_EQ(opened.size(), before + 1) << c.situation;
            EXPECT_EQ(opened.back(), folder) << c.situation;
        } else {
            ASSERT_FALSE(answer) << c.situation;
            EXPECT_EQ(answer.error().message, fmt::format(fmt::runtime(c.refusal), folder.string()))
                << c.situation;
            EXPECT_EQ(opened.size(), before) << c.situation << ": nothing opened";
        }
    }
}

// The log folder opens only while it is a folder of the data folder, not a
// link put in its place.
TEST_F(Service, TheLogFolderOpensOnlyWhileItIsAFolder) {
    const fs::path logs = dir / "data" / "jp.quorlis.norvelle" / "logs";
    auto answer = command("open_log_folder");
    ASSERT_TRUE(answer) << answer.error().message;
    EXPECT_EQ(host.opened(), std::vector<fs::path>{logs});
    fs::remove_all(logs);
    fs::create_directories(dir / "elsewhere");
    fs::create_directory_symlink(dir / "elsewhere", logs);
    answer = command("open_log_folder");
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().message,
              "ログフォルダがリンクかフォルダではないため開きません: " + logs.string());
    EXPECT_EQ(host.opened().size(), 1u);
}

// The destination is served to every camera that logs in: the top of a file
// system or the whole home folder is refused when chosen and at the start
// (a settings file may name one), with nothing served.
TEST_F(Service, ADestinationServingAWholeDiskOrTheHomeFolderIsRefused) {
    const fs::path home = dir / "home";
    fs::create_directories(home / "sub");
    fs::create_directory_symlink(home, dir / "home-link");
    const std::string root_text =
        "ドライブやファイルシステムのいちばん上のフォルダは保存先にできません。中にフォルダを作って選んでくだ"
        "さい: {}";
    const std::string home_text =
        "ホームフォルダそのものは保存先にできません。中にフォルダを作って選んでください: {}";
    const struct {
        std::string dest;
        const std::string& text;
    } cases[] = {
        {"/", root_text},
        {"/tmp/..", root_text},
        {home.string(), home_text},
        {home.string() + "/", home_text},
        {(home / "sub" / "..").string(), home_text},
        {(dir / "home-link").string(), home_text},
    };
    for (const auto& c : cases) {
        const std::string expected = fmt::format(fmt::runtime(c.text), c.dest);
        auto chosen = command("set_dest_folder", Json{{"folder", c.dest}});
        ASSERT_FALSE(chosen) << c.dest;
        EXPECT_EQ(chosen.error().message, expected);
        set_destination(c.dest);
        auto started = run_task(runtime, start_server(*core));
        ASSERT_FALSE(started) << c.dest;
        EXPECT_EQ(started.error().message, "サーバー起動失敗: " + expected);
        EXPECT_EQ(status(), ServerStatus::Stopped) << c.dest;
    }
    EXPECT_FALSE(fs::exists(dir / "data" / "jp.quorlis.norvelle" / "settings.json")) << "nothing saved";
    // A folder inside the home folder is fine.
    EXPECT_TRUE(command("set_dest_folder", Json{{"folder", (home / "sub").string()}}));
}

// Until the user picks one, pictures go to a folder of the program's own in
// Pictures, made by the first start; a destination the user picked that is
// missing (a card not in its slot) is not made.
TEST_F(Service, TheDefaultDestinationIsAFolderOfItsOwnInPicturesMadeByTheFirstStart) {
    const fs::path made = dir / "home" / "Pictures" / "Norvelle";
    auto answer = command("get_status");
    ASSERT_TRUE(answer);
    EXPECT_EQ((*answer)["dest_folder"], made.string());
    EXPECT_FALSE(fs::exists(made));
    run_task(runtime, [](Core& c) -> rt::Task<void> {
        auto guard = co_await c.state().lock.lock();
        c.state().port = 0;
    }(*core));
    auto started = run_task(runtime, start_server(*core));
    ASSERT_TRUE(started) << started.error().message;
    EXPECT_TRUE(fs::is_directory(made));
    EXPECT_TRUE(run_task(runtime, stop_service(*core)));

    const fs::path card = dir / "card" / "DCIM";
    set_destination(card.string());
    EXPECT_FALSE(run_task(runtime, start_server(*core)));
    EXPECT_FALSE(fs::exists(card));
}

// A camera's own connection test (log in, list, leave) shows in the cameras
// list and its event as a check; an upload from the same address after it
// leaves no trace once that camera has gone.
TEST_F(Service, TheCamerasListFollowsRealConnections) {
    fs::create_directories(dir / "received");
    std::uint16_t port = 0;
    {
        boost::asio::io_context io;
        boost::asio::ip::tcp::acceptor probe(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
        port = probe.local_endpoint().port();
    }
    run_task(runtime, [](Core& c, std::string dest, std::uint16_t port) -> rt::Task<void> {
        auto guard = co_await c.state().lock.lock();
        c.state().dest_folder = dest;
        c.state().port = port;
    }(*core, (dir / "received").string(), port));
    ASSERT_TRUE(run_task(runtime, start_server(*core)));
    const std::string url = fmt::format("ftp://127.0.0.1:{}/", port);
    const auto cameras = [&] { return command("get_cameras").value()["cameras"]; };

    ASSERT_EQ(std::system(("curl -sS -o /dev/null " + url).c_str()), 0);
    ASSERT_TRUE(eventually([&] { return cameras().size() == 1 && cameras()[0]["state"] == "checked"; }));
    EXPECT_EQ(cameras()[0]["address"], "127.0.0.1");
    ASSERT_TRUE(eventually([&] {
        const auto told = host.events("cameras-changed");
        return !told.empty() && told.back().payload["cameras"] == cameras();
    }));

    const fs::path picture = dir / "IMG_0001.JPG";
    std::ofstream(picture, std::ios::binary) << std::string(100'000, 'x');
    ASSERT_EQ(std::system(("curl -sS -T " + picture.string() + " " + url).c_str()), 0);
    ASSERT_TRUE(eventually([&] { return cameras().empty(); }));
    ASSERT_TRUE(run_task(runtime, stop_service(*core)));
}
