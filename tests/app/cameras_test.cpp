// The list of connected cameras the page shows, fed the engine's session
// events, and the event that tells the page of it.
#include "app/cameras.hpp"

#include <gtest/gtest.h>

#include "ftpd/events.hpp"
#include "runtime/runtime.hpp"
#include "support/eventually.hpp"
#include "support/recording_host.hpp"

using namespace norvelle;
using ftpd::SessionEvent;
using ftpd::SessionEventKind;
using Kind = SessionEventKind;
using namespace std::chrono_literals;

namespace {

SessionEvent ev(Kind kind, std::uint64_t session, std::string address = "192.168.1.31", std::string path = {},
                std::uint64_t bytes = 0, std::optional<std::uint64_t> size = std::nullopt) {
    SessionEvent e{kind, session, std::move(address), std::move(path), bytes, size};
    return e;
}

// A list fed on a clock the test moves.
struct Feed {
    CameraList list{3};
    CameraList::Clock::time_point now{};
    bool operator()(const SessionEvent& e, std::chrono::milliseconds later = 0ms) {
        now += later;
        return list.apply(e, now, "2027-01-03T10:00:00.000+09:00");
    }
    Json cameras() const { return list.to_json()["cameras"]; }
};

}  // namespace

TEST(CameraList, FollowsAnUploadFromLoginToClose) {
    Feed feed;
    feed(ev(Kind::LoggedIn, 1));
    EXPECT_EQ(feed.cameras()[0]["state"], "idle");
    EXPECT_EQ(feed.cameras()[0]["since"], "2027-01-03T10:00:00.000+09:00");

    feed(ev(Kind::UploadStarted, 1, "192.168.1.31", "/DCIM/100CANON/IMG_0001.CR3", 0, 60'000'000));
    feed(ev(Kind::UploadProgress, 1, "", "", 2'000'000), 1000ms);
    feed(ev(Kind::UploadProgress, 1, "", "", 6'000'000), 1000ms);
    const Json c = feed.cameras()[0];
    EXPECT_EQ(c["state"], "uploading");
    EXPECT_EQ(c["filename"], "IMG_0001.CR3");
    EXPECT_EQ(c["bytes"], 6'000'000u);
    EXPECT_EQ(c["size"], 60'000'000u);
    EXPECT_EQ(c["rate"], 3'000'000u);  // 2 MB/s then 4 MB/s, smoothed

    feed(ev(Kind::UploadEnded, 1, "", "", 60'000'000));
    EXPECT_EQ(feed.cameras()[0]["state"], "idle");
    EXPECT_FALSE(feed.cameras()[0].contains("filename"));
    // A camera that uploaded leaves no trace when it goes.
    feed(ev(Kind::Closed, 1));
    EXPECT_TRUE(feed.cameras().empty());
}

// A camera's own connection test logs in and leaves: it stays as a check
// until that address connects again; the checks kept are bounded.
TEST(CameraList, AConnectionWithoutUploadStaysAsACheck) {
    Feed feed;
    feed(ev(Kind::LoggedIn, 1, "192.168.1.31"));
    feed(ev(Kind::LoggedIn, 2, "192.168.1.32"));
    feed(ev(Kind::Closed, 1, "192.168.1.31"));
    ASSERT_EQ(feed.cameras().size(), 2u);
    EXPECT_EQ(feed.cameras()[0]["address"], "192.168.1.32");  // connected ones first
    EXPECT_EQ(feed.cameras()[1]["state"], "checked");

    feed(ev(Kind::LoggedIn, 3, "192.168.1.31"));
    ASSERT_EQ(feed.cameras().size(), 2u);
    for (const auto& c : feed.cameras()) EXPECT_EQ(c["state"], "idle");

    for (std::uint64_t s = 10; s < 10 + kCheckedCamerasKept + 3; ++s) {
        feed(ev(Kind::LoggedIn, s, "10.0.0." + std::to_string(s)));
        feed(ev(Kind::Closed, s, "10.0.0." + std::to_string(s)));
    }
    std::size_t checks = 0;
    for (const auto& c : feed.cameras()) checks += c["state"] == "checked";
    EXPECT_EQ(checks, kCheckedCamerasKept);
    EXPECT_EQ(feed.cameras().back()["address"], "10.0.0." + std::to_string(10 + kCheckedCamerasKept + 2));
}

// Events of connections the list does not hold (beyond the limit, or never
// logged in) change nothing; the list never grows past the limit.
TEST(CameraList, HoldsAtMostTheConnectionLimit) {
    Feed feed;  // limit 3
    for (std::uint64_t s = 1; s <= 5; ++s) feed(ev(Kind::LoggedIn, s, "10.0.0." + std::to_string(s)));
    EXPECT_EQ(feed.cameras().size(), 3u);
    EXPECT_FALSE(feed(ev(Kind::UploadStarted, 5, "10.0.0.5", "/a.jpg")));
    EXPECT_FALSE(feed(ev(Kind::UploadProgress, 5, "10.0.0.5", "/a.jpg", 10)));
    EXPECT_FALSE(feed(ev(Kind::Closed, 9)));
    feed(ev(Kind::Closed, 1, "10.0.0.1"));  // a check now, outside the limit
    EXPECT_TRUE(feed(ev(Kind::LoggedIn, 6, "10.0.0.6")));
    EXPECT_EQ(feed.cameras().size(), 4u);
}

// However many events the engine sends, the page hears of the list at most
// once per interval, and the last thing it hears is the list as it stands.
TEST(CameraWatch, CoalescesEventsForThePage) {
    rt::Runtime runtime(1, 1);
    test::RecordingHost host;
    auto watch = std::make_shared<CameraWatch>(runtime.executor(), host, 8);
    watch->on_event(ev(Kind::LoggedIn, 1));
    watch->on_event(ev(Kind::UploadStarted, 1, "192.168.1.31", "/a.jpg"));
    for (std::uint64_t b = 1; b <= 2000; ++b) watch->on_event(ev(Kind::UploadProgress, 1, "", "", b * 1000));
    ASSERT_TRUE(host.wait_for("cameras-changed", 1, 5s));
    watch->on_event(ev(Kind::UploadEnded, 1));
    watch->on_event(ev(Kind::Closed, 1));
    ASSERT_TRUE(test::eventually([&] {
        const auto told = host.events("cameras-changed");
        return told.back().payload["cameras"].empty();
    }));

    const auto events = host.events("cameras-changed");
    EXPECT_LE(events.size(), 3u);
    for (std::size_t i = 1; i < events.size(); ++i)
        EXPECT_GE(events[i].at - events[i - 1].at, kCamerasEventInterval - 5ms);
    EXPECT_EQ(watch->snapshot(), events.back().payload);
    runtime.shutdown();
}
