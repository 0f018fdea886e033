// The thumbnail index never keeps a thumbnail alive: what the page can load is
// what some log entry still holds, so memory follows the logs' bounds.
#include "app/thumbnails.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <set>

#include "app/app_state.hpp"

using namespace norvelle;

TEST(ThumbnailIndex, FindsWhatTheLogsHoldAndForgetsWhatTheyDropped) {
    ThumbnailIndex index;
    std::deque<TransferLogEntry> receive;
    std::deque<ForwardLogEntry> forward;
    std::vector<std::uint64_t> ids;
    // Many more pictures than the logs keep; each in both logs, as a forwarded picture is.
    for (int i = 0; i < 3 * static_cast<int>(kMaxLogEntries); ++i) {
        const ThumbnailRef t = index.make("/pictures/IMG_" + std::to_string(i) + ".JPG");
        ASSERT_TRUE(t);
        t->set({0xFF, 0xD8, 0xFF, 0xD9});
        ids.push_back(t->id());
        TransferLogEntry r;
        r.thumbnail = t;
        push_bounded(receive, std::move(r));
        ForwardLogEntry f;
        f.thumbnail = t;
        push_bounded(forward, std::move(f));
    }
    EXPECT_EQ(std::set<std::uint64_t>(ids.begin(), ids.end()).size(), ids.size());
    const std::size_t kept_from = ids.size() - kMaxLogEntries;
    for (std::size_t i = 0; i < ids.size(); ++i) {
        const ThumbnailRef found = index.find(ids[i]);
        ASSERT_EQ(found != nullptr, i >= kept_from) << i;
        if (found) EXPECT_EQ(found->picture().filename(), "IMG_" + std::to_string(i) + ".JPG");
    }
    // One log cleared: the other still shows them; both cleared: gone.
    receive.clear();
    EXPECT_TRUE(index.find(ids.back()));
    forward.clear();
    EXPECT_FALSE(index.find(ids.back()));
    EXPECT_FALSE(index.find(0));
}

TEST(ThumbnailIndex, MakesNoneWhenTurnedOff) {
    ThumbnailIndex off(false);
    EXPECT_FALSE(off.make("/pictures/a.jpg"));
}
