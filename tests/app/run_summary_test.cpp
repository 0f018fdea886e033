// The counts of a run follow pictures, not log entries: a picture retried
// ten times is one picture, a new version is a new picture, and what is
// known never to go on leaves the pictures still on their way.
#include "app/run_summary.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "support/recording_host.hpp"

using namespace norvelle;
using namespace norvelle::test;

namespace {

// Size and hash both come from the one number, so different numbers are different versions of a
// file: 1 gives size 1001 and hash 1, 2 gives size 1002 and hash 2.
FileVersion version(std::uint64_t hash) {
    return FileVersion{1000 + hash, 0, 0, hash};
}

// One note to replay. Rows that leave out the reason pass an empty one; the rows here give one
// only with Failed.
struct Step {
    const char* file;
    int version;  // 0: not read yet
    PictureStep step;
    const char* reason = "";
};

// Rows fill this by position, so the order of the five counts matters. In each row received equals
// the sum of the other four, because a picture stands in exactly one of them: {2, 1, 0, 0, 1} is
// two received, one sent and one failing.
struct Expected {
    std::uint64_t received, sent, waiting, not_sent, failing;
    ForwardingState state;
    const char* reason = "";
};

struct Road {
    const char* name;
    std::vector<Step> steps;
    Expected expected;
};

using S = PictureStep;
using F = ForwardingState;

class Roads : public ::testing::TestWithParam<Road> {};

// Replays a row's steps in order into a fresh summary and checks only the end result, so a row
// that needs an intermediate state checked has to stop there.
TEST_P(Roads, CountPicturesOnce) {
    const Road& road = GetParam();
    RunSummary summary;
    summary.set_forward_enabled(true);
    summary.start_run();
    for (const Step& s : road.steps) {
        PictureNote note{s.file, std::nullopt, s.step, s.reason};
        // A step with version 0 goes in with no version at all, which is not the same as a note
        // carrying version(0).
        if (s.version) note.version = version(s.version);
        summary.note(note);
    }
    const RunCounts c = summary.counts();
    const Expected& e = road.expected;
    EXPECT_EQ(c.received, e.received);
    EXPECT_EQ(c.sent, e.sent);
    EXPECT_EQ(c.waiting, e.waiting);
    EXPECT_EQ(c.not_sent, e.not_sent);
    EXPECT_EQ(c.failing, e.failing);
    EXPECT_EQ(c.state(), e.state);
    EXPECT_EQ(c.reason, e.reason);
    // What is settled is forgotten: only the pictures still on their way are held.
    EXPECT_EQ(summary.in_flight(), e.waiting + e.failing);
}

// The step a file has reached decides what a later one does. In GoneBeforeHandedOver, "a" was
// received but not queued, so its loss counts as not sent; "b" had only arrived and drops out
// uncounted; "c" was queued and keeps waiting: two received, one waiting, one not sent. Likewise a
// second version replaces one only received (one picture), but counts beside one already queued
// (two pictures).
const Road kRoads[] = {
    {"SentAfterRetries",
     {{"a", 1, S::Received},
      {"a", 1, S::Queued},
      {"a", 1, S::Failed, "x"},
      {"a", 1, S::Failed, "y"},
      {"a", 1, S::Sent}},
     {1, 1, 0, 0, 0, F::AllSent}},
    {"FailingUntilSent",
     {{"a", 1, S::Received},
      {"a", 1, S::Queued},
      {"b", 2, S::Received},
      {"b", 2, S::Queued},
      {"a", 1, S::Failed, "接続できません"},
      {"b", 2, S::Failed, "応答がありません"}},
     {2, 0, 0, 0, 2, F::Failing, "応答がありません"}},
    {"OneOfTwoFailingRecovers",
     {{"a", 1, S::Queued},
      {"b", 2, S::Queued},
      {"a", 1, S::Failed, "r"},
      {"b", 2, S::Failed, "r"},
      {"a", 1, S::Sent}},
     {2, 1, 0, 0, 1, F::Failing, "r"}},
    {"TooSmallPreviewIsNotSent", {{"a", 1, S::Received}, {"a", 1, S::NotSent}}, {1, 0, 0, 1, 0, F::AllSent}},
    {"WaitingUntilSent",
     {{"a", 1, S::Received}, {"a", 1, S::Queued}, {"b", 2, S::Received}},
     {2, 0, 2, 0, 0, F::Waiting}},
    {"ReceivedAgainIsOnePicture",
     {{"a", 1, S::Received}, {"a", 1, S::Received}, {"a", 1, S::Queued}, {"a", 1, S::Sent}},
     {1, 1, 0, 0, 0, F::AllSent}},
    {"NewVersionAfterSentIsANewPicture",
     {{"a", 1, S::Received},
      {"a", 1, S::Queued},
      {"a", 1, S::Sent},
      {"a", 2, S::Received},
      {"a", 2, S::Queued}},
     {2, 1, 1, 0, 0, F::Waiting}},
    {"NewVersionBeforeItWentOnReplacesIt",
     {{"a", 1, S::Received}, {"a", 2, S::Received}, {"a", 2, S::Queued}, {"a", 2, S::Sent}},
     {1, 1, 0, 0, 0, F::AllSent}},
    {"NewVersionWhileTheOldIsQueued",
     {{"a", 1, S::Received},
      {"a", 1, S::Queued},
      {"a", 2, S::Received},
      {"a", 1, S::NotSent},
      {"a", 2, S::Queued},
      {"a", 2, S::Sent}},
     {2, 1, 0, 1, 0, F::AllSent}},
    {"SeenBeforeReadCountsOnce",
     {{"a", 0, S::Arrived},
      {"a", 0, S::Arrived},
      {"b", 0, S::Arrived},
      {"a", 1, S::Received},
      {"a", 1, S::Arrived},
      {"a", 1, S::Queued},
      {"a", 1, S::Sent}},
     {2, 1, 1, 0, 0, F::Waiting}},
    {"ArrivalThatNeedsNoWorkIsNoPicture",
     {{"a", 0, S::Arrived}, {"a", 0, S::Skipped}},
     {0, 0, 0, 0, 0, F::AllSent}},
    {"ArrivalOfAPictureOnItsWayNeedsNoWork",
     {{"a", 1, S::Received}, {"a", 1, S::Queued}, {"a", 0, S::Arrived}, {"a", 0, S::Skipped}},
     {1, 0, 1, 0, 0, F::Waiting}},
    {"GoneBeforeHandedOver",
     {{"a", 1, S::Received},
      {"b", 0, S::Arrived},
      {"c", 2, S::Queued},
      {"a", 0, S::Gone},
      {"b", 0, S::Gone},
      {"c", 0, S::Gone}},
     {2, 0, 1, 1, 0, F::Waiting}},
    {"NameNeverReadIsNotSent", {{"a", 0, S::NotSent}}, {1, 0, 0, 1, 0, F::AllSent}},
    {"LeftFromAnEarlierRunCountsWhenQueued", {{"a", 1, S::Queued}}, {1, 0, 1, 0, 0, F::Waiting}},
    {"SameNameInTwoFolders",
     {{"x/a", 1, S::Received}, {"y/a", 1, S::Received}, {"x/a", 1, S::Queued}, {"x/a", 1, S::Sent}},
     {2, 1, 1, 0, 0, F::Waiting}},
};

// The row's name becomes the end of the test's name, so it must be unique and hold only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(RunSummary, Roads, ::testing::ValuesIn(kRoads),
                         [](const auto& info) { return std::string(info.param.name); });

// Covers notes made without start_run as well: they are counted all the same.
TEST(RunSummary, ThousandsOfPicturesHoldOnlyThoseOnTheirWay) {
    RunSummary summary;
    summary.set_forward_enabled(true);
    for (std::uint64_t i = 0; i < 5000; ++i) {
        const std::string file = "IMG_" + std::to_string(i) + ".CR3";
        summary.note({file, version(i), S::Received});
        summary.note({file, version(i), S::Queued});
        // 500 pictures fail once. The 480 of them below 4800 are sent by the next line and must
        // leave the failing count again.
        if (i % 10 == 0) summary.note({file, version(i), S::Failed, "timeout"});
        // Below 4800, numbers 1, 51, 101 up to 4751 are not sent, 96 in all. None is a multiple of
        // 10, so no picture both fails and ends as not sent. The last 200 stay on their way: 20
        // failing and 180 waiting.
        if (i < 4800) summary.note({file, version(i), i % 50 == 1 ? S::NotSent : S::Sent});
    }
    const RunCounts c = summary.counts();
    EXPECT_EQ(c.received, 5000u);
    EXPECT_EQ(c.sent, 4800u - 96u);
    EXPECT_EQ(c.not_sent, 96u);
    EXPECT_EQ(c.waiting, 180u);
    EXPECT_EQ(c.failing, 20u);
    EXPECT_EQ(summary.in_flight(), 200u);
}

TEST(RunSummary, ANewRunStartsFromNothingAndForwardingOffShowsOff) {
    RunSummary summary;
    summary.set_forward_enabled(true);
    summary.start_run();
    summary.note({"a", version(1), S::Queued});
    summary.note({"a", version(1), S::Failed, "r"});
    EXPECT_EQ(summary.counts().state(), F::Failing);
    summary.set_forward_enabled(false);
    // Off outranks Failing in the state, while the failing picture stays counted.
    EXPECT_EQ(summary.counts().state(), F::Off);
    EXPECT_EQ(summary.counts().failing, 1u);

    summary.start_run();
    const RunCounts c = summary.counts();
    // Each start_run raises the number by one, and the forwarding switch set before it carries
    // over into the new run.
    EXPECT_EQ(c.run, 2u);
    EXPECT_EQ(c.received + c.failing + c.waiting, 0u);
    EXPECT_EQ(c.reason, "");
    EXPECT_FALSE(c.forward_enabled);
    EXPECT_EQ(summary.in_flight(), 0u);
    // A step of the last run's picture after the new start is a picture of this run.
    summary.note({"a", version(1), S::Sent});
    // Sent is the only step this run sees of the picture, so it has to count as received too, or
    // sent would exceed received.
    EXPECT_EQ(summary.counts().received, 1u);
    EXPECT_EQ(summary.counts().sent, 1u);
}

TEST(RunSummaryFeed, ABurstIsOneEventWithTheCountsAsTheyStand) {
    boost::asio::io_context io;  // not running yet: nothing is sent during the burst
    RecordingHost host;
    auto feed = std::make_shared<RunSummaryFeed>(io.get_executor(), host, std::chrono::milliseconds(0));
    feed->set_forward_enabled(true);
    for (std::uint64_t i = 0; i < 40; ++i) {
        feed->note({"IMG_" + std::to_string(i), version(i), S::Received});
        feed->note({"IMG_" + std::to_string(i), version(i), S::Queued});
    }
    // With a delay of zero, run() sends what is pending and returns once no work is left.
    io.run();
    auto events = host.events(kRunSummaryEvent);
    ASSERT_EQ(events.size(), 1u);
    // The run is 0 because start_run was not called.
    EXPECT_EQ(events[0].payload,
              Json::parse(R"({"run":0,"received":40,"sent":0,"waiting":40,"not_sent":0,"failing":0,)"
                          R"("forward_enabled":true,"state":"waiting","reason":""})"));

    // A step that changes nothing sends nothing; the next change sends again.
    feed->note({"IMG_0", version(0), S::Received});
    // An io_context that ran out of work stays stopped until restart(). Without it run() would
    // return at once and the check for no new event would pass without testing anything.
    io.restart();
    io.run();
    EXPECT_EQ(host.events(kRunSummaryEvent).size(), 1u);
    feed->note({"IMG_0", version(0), S::Failed, "転送先に接続できません"});
    io.restart();
    io.run();
    events = host.events(kRunSummaryEvent);
    ASSERT_EQ(events.size(), 2u);
    // One failing picture is enough for this state, though the other 39 are still waiting.
    EXPECT_EQ(events[1].payload["state"], "failing");
    EXPECT_EQ(events[1].payload["reason"], "転送先に接続できません");
}

TEST(RunSummaryFeed, NothingIsSentOnceTheFeedIsGone) {
    boost::asio::io_context io;
    RecordingHost host;
    auto feed = std::make_shared<RunSummaryFeed>(io.get_executor(), host, std::chrono::milliseconds(0));
    feed->note({"a", version(1), S::Received});
    // The note has left an event pending. Dropping the test's pointer before the context runs
    // shows that pending work neither sends it nor keeps the feed alive to do so.
    feed.reset();
    io.run();
    EXPECT_TRUE(host.events(kRunSummaryEvent).empty());
}

}  // namespace
