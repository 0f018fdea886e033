// The forward worker with a real station and a scripted one: the order of
// jobs, the retry schedule and its messages, waking it, switching forwarding
// off, and stopping. The pause unit is shrunk so back-off takes milliseconds.
// The worker's host is a recorder here: no settings file, no keyring.
#include "forwarding/forwarder.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <condition_variable>
#include <mutex>

#include "base/error_advice.hpp"
#include "history/failing_disk.hpp"
#include "support/eventually.hpp"
#include "support/run_task.hpp"
#include "support/stations.hpp"
#include "support/temp_dir.hpp"
#include "tls/tls.hpp"

using namespace norvelle;
using namespace norvelle::test;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// An entry as the worker logged it, and when.
struct Logged : ForwardLogEntry {
    std::chrono::steady_clock::time_point at;
};

// The forward settings the worker reads, and every entry it logs, numbered from 1.
class RecordingForwardHost final : public ForwardHost {
  public:
    rt::Task<ForwardSettings> forward_settings() override {
        std::lock_guard lock(mutex_);
        co_return settings_;
    }
    rt::Task<void> add_forward_log(ForwardLogEntry entry) override {
        std::lock_guard lock(mutex_);
        entry.id = entries_.size() + 1;
        entries_.push_back(Logged{std::move(entry), std::chrono::steady_clock::now()});
        changed_.notify_all();
        co_return;
    }
    void set(ForwardSettings settings) {
        std::lock_guard lock(mutex_);
        settings_ = std::move(settings);
    }
    std::vector<Logged> entries() {
        std::lock_guard lock(mutex_);
        return entries_;
    }
    // Waits until at least n entries arrived; false on timeout.
    bool wait_for(std::size_t n, std::chrono::milliseconds timeout) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return entries_.size() >= n; });
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    ForwardSettings settings_;
    std::vector<Logged> entries_;
};

class Forwarding : public ::testing::Test {
  protected:
    void SetUp() override {
        fs::create_directories(dir / "station");
        history = *TransferHistory::load(dir / "history", runtime.blocking_pool());
    }
    void TearDown() override {
        control->stop();
        if (worker.valid()) run_task(runtime, worker.wait());
    }

    void set_target(unsigned short port, bool enabled = true, std::string ip = "127.0.0.1") {
        host.set(ForwardSettings{ForwardEndpoint{std::move(ip), port, "", ""}, enabled});
    }
    void start(ForwardPacing pacing) {
        worker = rt::TaskHandle::spawn(runtime.executor(),
                                       run_forward_worker(ForwardWorker{host, runtime.blocking_pool(), wakeup,
                                                                        control, history, queue, pacing}),
                                       "forward worker");
    }
    ForwardJob job(const std::string& name, std::size_t size = 10'000) {
        auto bytes =
            std::make_shared<std::vector<std::uint8_t>>(size, static_cast<std::uint8_t>(name.size()));
        const fs::path path = dir / "received" / (name + ".CR3");
        const FileVersion v{size, 1, 0, fnv1a(bytes->data(), bytes->size()) ^ std::hash<std::string>{}(name)};
        EXPECT_TRUE(history->confirm(path, v, true));
        return ForwardJob{name + ".CR3", name + ".jpg", path, bytes, v};
    }
    void queue_job(ForwardJob j) { EXPECT_TRUE(run_task(runtime, queue->send(std::move(j)))); }
    std::vector<Logged> log() { return host.entries(); }

    TempDir dir;
    rt::Runtime runtime{2, 2};
    RecordingForwardHost host;
    std::shared_ptr<TransferHistory> history;
    std::shared_ptr<ServiceControl> control = std::make_shared<ServiceControl>();
    std::shared_ptr<rt::WakeupSignal> wakeup = std::make_shared<rt::WakeupSignal>();
    std::shared_ptr<ForwardQueue> queue =
        std::make_shared<ForwardQueue>(runtime.executor(), kForwardQueueSize);
    rt::TaskHandle worker;
};

constexpr ForwardPacing kFast{10ms, 20ms};

}  // namespace

TEST(RetryPause, GrowsFromThreeSecondsToAMinute) {
    const std::uint32_t expected[] = {3, 6, 12, 24, 48, 60, 60, 60};
    for (std::uint32_t n = 1; n <= 8; ++n) EXPECT_EQ(retry_pause_seconds(n), expected[n - 1]) << n;
    EXPECT_EQ(retry_pause_seconds(std::numeric_limits<std::uint32_t>::max()), 60u);
}

TEST_F(Forwarding, JobsGoOutInTheOrderTheyWereQueued) {
    Station station(dir / "station");
    set_target(station.port());
    start(kFast);
    for (const char* name : {"A", "B", "C", "D"}) queue_job(job(name));
    ASSERT_TRUE(host.wait_for(4, 20s));
    std::vector<std::string> order;
    for (const auto& e : log()) {
        EXPECT_EQ(e.status, ForwardLogStatus::Completed);
        EXPECT_FALSE(e.message.has_value());
        order.push_back(e.dest_filename);
    }
    EXPECT_EQ(order, (std::vector<std::string>{"A.jpg", "B.jpg", "C.jpg", "D.jpg"}));
    EXPECT_TRUE(fs::exists(dir / "station" / "D.jpg"));
}

// A station on Linux refuses a name longer than 255 bytes: a picture named in
// Japanese on the camera's computer can never go out under its own name. The
// jobs behind it still do, and it keeps being tried between them.
TEST_F(Forwarding, AJobThatKeepsFailingStepsAsideForTheJobsBehindIt) {
    Station station(dir / "station");
    set_target(station.port());
    std::string long_name;
    for (int i = 0; i < 90; ++i) long_name += "写";  // 270 bytes
    const ForwardJob refused = job(long_name);
    queue_job(refused);
    for (const char* name : {"A", "B"}) queue_job(job(name));
    start(kFast);
    auto completed = [&] {
        std::vector<std::string> out;
        for (const auto& e : log())
            if (e.status == ForwardLogStatus::Completed) out.push_back(e.dest_filename);
        return out;
    };
    ASSERT_TRUE(host.wait_for(3 + 2 + 1, 20s));  // three failures, A, B, and the next try
    EXPECT_EQ(completed(), (std::vector<std::string>{"A.jpg", "B.jpg"}));
    const auto entries = log();
    for (std::size_t i : {0, 1, 2, 5}) {
        EXPECT_EQ(entries[i].status, ForwardLogStatus::Retrying) << i;
        EXPECT_EQ(entries[i].source_filename, refused.source_filename) << i;
    }
    EXPECT_NE(entries[5].message->find("（4回目）"), std::string::npos) << *entries[5].message;
    EXPECT_FALSE((*history->lookup(refused.path))->processed);
}

TEST_F(Forwarding, RefusedLoginsAreRetriedWithGrowingPausesUntilTheyWork) {
    FakeStation station("refuse", "3");
    set_target(station.port());
    start(kFast);
    queue_job(job("IMG_0001"));
    ASSERT_TRUE(host.wait_for(4, 20s));
    const auto entries = log();
    const std::string refused = "FTPログイン失敗: " + advised(KnownFailure::LoginRefused, "530 not today");
    const std::string expected[] = {
        refused + "。3 秒後に再送します（1回目）",
        refused + "。6 秒後に再送します（2回目）",
        refused + "。12 秒後に再送します（3回目）",
    };
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(entries[i].status, ForwardLogStatus::Retrying);
        EXPECT_EQ(entries[i].message, expected[i]);
        EXPECT_EQ(entries[i].dest_filename, "IMG_0001.jpg");
        EXPECT_EQ(entries[i].size_bytes, 10'000);
        EXPECT_EQ(entries[i].id, i + 1);
    }
    EXPECT_EQ(entries[3].status, ForwardLogStatus::Completed);
    // The pauses between attempts follow 3, 6 and 12 units.
    EXPECT_GE(entries[1].at - entries[0].at, 30ms);
    EXPECT_GE(entries[2].at - entries[1].at, 60ms);
    EXPECT_GE(entries[3].at - entries[2].at, 120ms);
}

TEST_F(Forwarding, SevenFailuresPauseThreeToSixtySeconds) {
    const unsigned short closed = free_port();
    set_target(closed);  // nothing listens: every attempt is refused
    start(kFast);
    queue_job(job("IMG_0002"));
    ASSERT_TRUE(host.wait_for(7, 20s));
    const int pauses[] = {3, 6, 12, 24, 48, 60, 60};
    const auto entries = log();
    // The photographer reads what a refused connection means, and the system's words after it.
    EXPECT_EQ(entries[0].message,
              fmt::format("FTP接続失敗 (127.0.0.1:{}): ", closed) +
                  advised(KnownFailure::ConnectionRefused, std::system_category().message(ECONNREFUSED)) +
                  "。3 秒後に再送します（1回目）");
    for (int i = 0; i < 7; ++i) {
        const std::string message = entries[i].message.value_or("");
        EXPECT_NE(message.find(fmt::format("。{} 秒後に再送します（{}回目）", pauses[i], i + 1)),
                  std::string::npos)
            << message;
        EXPECT_TRUE(message.starts_with("FTP接続失敗 (127.0.0.1:")) << message;
    }
}

// This computer's disk full: the history cannot keep the name the station
// is to get, and the photographer reads that the disk needs room.
TEST_F(Forwarding, AFullDiskHereIsSaidSoInTheForwardLog) {
    FailingDisk::install();
    history = *TransferHistory::load(dir / "full-disk-history", runtime.blocking_pool());
    Station station(dir / "station");
    set_target(station.port());
    auto j = job("IMG_0004");
    FailingDisk::fail_writes(true, SQLITE_FULL);
    start(kFast);
    queue_job(std::move(j));
    const bool failed = host.wait_for(1, 20s);
    FailingDisk::fail_writes(false);
    ASSERT_TRUE(failed);
    EXPECT_EQ(log()[0].status, ForwardLogStatus::Retrying);
    EXPECT_EQ(log()[0].message, "宛先予約の保存失敗: " + advised(KnownFailure::DiskFull, kHistoryCannotSave) +
                                    "。3 秒後に再送します（1回目）");
    // With room again, the next attempt sends it.
    ASSERT_TRUE(host.wait_for(2, 20s));
    EXPECT_EQ(log()[1].status, ForwardLogStatus::Completed);
}

TEST_F(Forwarding, WakeUpEndsAPauseAndIsRememberedDuringAnAttempt) {
    FakeStation station("slowrefuse", "0.5");  // each attempt takes about a second, then fails
    set_target(station.port());
    start(ForwardPacing{1000ms, 3000ms});  // the real pause: 3 s after the first failure
    queue_job(job("IMG_0003"));
    ASSERT_TRUE(host.wait_for(1, 20s));
    wakeup->notify();  // during the 3-second pause: the next attempt starts at once
    ASSERT_TRUE(host.wait_for(2, 20s));
    auto entries = log();
    EXPECT_LT(entries[1].at - entries[0].at, 2500ms);
    EXPECT_NE(entries[1].message.value_or("").find("6 秒後に再送します（2回目）"), std::string::npos);

    // Given while the third attempt runs, the signal ends the pause after it.
    wakeup->notify();  // ends the 6 s pause: the third attempt starts
    std::this_thread::sleep_for(300ms);
    wakeup->notify();  // remembered while that attempt runs
    ASSERT_TRUE(host.wait_for(3, 20s));
    ASSERT_TRUE(host.wait_for(4, 20s));
    entries = log();
    EXPECT_LT(entries[3].at - entries[2].at, 4000ms);  // not the 12 s pause that was announced
}

// The station's reply reaches the forward log disarmed: an ESC or a bare CR
// in it can neither steer a terminal nor forge a line of the log file.
TEST_F(Forwarding, StationRepliesReachTheForwardLogDisarmed) {
    FakeStation station("evil530");
    set_target(station.port());
    start(kFast);
    queue_job(job("IMG_0001"));
    ASSERT_TRUE(host.wait_for(1, 20s));
    EXPECT_EQ(log()[0].message,
              "FTPログイン失敗: " +
                  advised(KnownFailure::LoginRefused,
                          "530 no\\x1B[2J\\x0D2026-12-14 [info] forwarded IMG_0001.jpg\\x1B]0;owned\\x07") +
                  "。3 秒後に再送します（1回目）");
}

// The worker trusts no certificate on its own: a job to a TLS station whose
// certificate the user has not confirmed waits with its retries, and goes out
// once the user pinned it.
TEST_F(Forwarding, AnUnconfirmedCertificateHoldsTheJobUntilTheUserPinsIt) {
    auto identity = tls::make_self_signed("localhost", {}, {"127.0.0.1"}, 30);
    ASSERT_TRUE(identity);
    write_file(dir / "station.pem", identity->key_pem + identity->certificate_pem);
    const std::string print = *tls::fingerprint(identity->certificate_pem);
    Station station(dir / "station", "viewer", "vpass", 0, 0, (dir / "station.pem").string());
    ASSERT_TRUE(station.ready());
    ForwardEndpoint endpoint{"127.0.0.1", station.port(), "viewer", "vpass", ForwardTls::WhenOffered};
    host.set(ForwardSettings{endpoint, true});
    start(kFast);
    queue_job(job("IMG_0006"));
    ASSERT_TRUE(host.wait_for(2, 20s));
    for (const auto& e : log()) {
        EXPECT_EQ(e.status, ForwardLogStatus::Retrying);
        EXPECT_TRUE(e.message->starts_with("転送先の証明書がまだ確認されていません。「接続確認」で"))
            << *e.message;
    }
    EXPECT_TRUE(fs::is_empty(dir / "station"));
    endpoint.pinned_fingerprint = print;
    host.set(ForwardSettings{endpoint, true});
    wakeup->notify();
    ASSERT_TRUE(eventually([&] { return log().back().status == ForwardLogStatus::Completed; }, 20s));
    EXPECT_TRUE(fs::exists(dir / "station" / "IMG_0006.jpg"));
}

TEST_F(Forwarding, JobWaitsSilentlyWhileForwardingIsOff) {
    Station station(dir / "station");
    set_target(station.port(), /*enabled=*/false);
    start(kFast);
    queue_job(job("IMG_0004"));
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(log().empty());
    set_target(station.port(), true, "   ");  // an address of blanks is no address
    std::this_thread::sleep_for(200ms);
    EXPECT_TRUE(log().empty());
    set_target(station.port(), true);
    ASSERT_TRUE(host.wait_for(1, 5s));
    EXPECT_EQ(log()[0].status, ForwardLogStatus::Completed);
}

TEST_F(Forwarding, StopDuringAPauseEndsTheWorkerWithoutAnEntry) {
    set_target(free_port());
    start(ForwardPacing{1000ms, 3000ms});
    queue_job(job("IMG_0005"));
    ASSERT_TRUE(host.wait_for(1, 20s));
    const auto stopped_at = std::chrono::steady_clock::now();
    control->stop();
    EXPECT_EQ(run_task(runtime, worker.wait()), rt::TaskEnd::Completed);
    EXPECT_LT(std::chrono::steady_clock::now() - stopped_at, 500ms);
    EXPECT_EQ(log().size(), 1u);
    EXPECT_FALSE((*history->lookup(dir / "received" / "IMG_0005.CR3"))->processed);
}

// The queue bounds the bytes its jobs hold as well as their number. A job that
// sends its file holds none; a job larger than the whole bound still gets into
// a queue that holds no bytes, so it does not wait forever.
TEST(ForwardQueueBound, TakesJobsWhileTheirBytesFitAndAnyJobIntoAQueueWithoutBytes) {
    rt::Runtime runtime{1, 1};
    auto sized = [](std::size_t n) {
        ForwardJob j;
        if (n) j.data = std::make_shared<const std::vector<std::uint8_t>>(n, std::uint8_t(7));
        return j;
    };
    constexpr std::size_t kNone = 0;  // a job that sends its file
    struct Step {
        const char* what;
        bool take;          // true: take the oldest job out; false: offer one of `bytes`
        std::size_t bytes;  // offered
        bool accepted;
        std::uint64_t held;  // bytes in the queue afterwards
    } steps[] = {
        {"a job that fits", false, 60, true, 60},
        {"the bound reached exactly", false, 40, true, 100},
        {"one byte over", false, 1, false, 100},
        {"a file job while full of bytes", false, kNone, true, 100},
        {"the first job leaves", true, 0, true, 40},
        {"room again", false, 60, true, 100},
        {"the rest leave", true, 0, true, 60},
        {"", true, 0, true, 60},
        {"", true, 0, true, 0},
        {"larger than the bound, into a queue without bytes", false, 250, true, 250},
        {"then nothing beside it", false, 1, false, 250},
        {"but a file job", false, kNone, true, 250},
    };
    ForwardQueue queue(runtime.executor(), 4, 100);
    for (const auto& s : steps) {
        if (s.take) {
            EXPECT_TRUE(queue.try_receive()) << s.what;
        } else {
            EXPECT_EQ(queue.has_room(s.bytes), s.accepted) << s.what;
            auto j = sized(s.bytes);
            auto offered = queue.offer(std::move(j));
            EXPECT_EQ(bool(offered), s.accepted) << s.what;
            if (!offered) {
                EXPECT_EQ(offered.error().message, rt::kChannelFull) << s.what;
                EXPECT_EQ(j.held_bytes(), s.bytes) << s.what << ": a refused job stays with the caller";
            }
        }
        EXPECT_EQ(queue.held_bytes(), s.held) << s.what;
    }
    // The number of jobs still counts: four places, two taken by the large
    // job and a file job.
    EXPECT_TRUE(queue.offer(sized(kNone)));
    EXPECT_TRUE(queue.offer(sized(kNone)));
    EXPECT_FALSE(queue.has_room(0));
    EXPECT_EQ(queue.offer(sized(kNone)).error().message, rt::kChannelFull);
    // A waiting receive frees the bytes too.
    auto got = run_task(runtime, queue.receive());
    ASSERT_TRUE(got);
    EXPECT_EQ(got->held_bytes(), 250u);
    EXPECT_EQ(queue.held_bytes(), 0u);
    queue.close();
    EXPECT_EQ(queue.offer(sized(1)).error().message, rt::kChannelClosed);
}

// A job that sends its received file, whose file is then replaced: the worker
// says so once and goes on with the next job; the job is not marked sent and
// the station keeps nothing of it.
TEST_F(Forwarding, AJobWhoseFileChangedEndsWithAnErrorAndTheNextGoesOut) {
    Station station(dir / "station");
    set_target(station.port());
    const fs::path path = dir / "received" / "IMG_0007.JPG";
    const std::string was(300'000, 'a');
    write_file(path, was);
    const FileVersion v{was.size(), 1, 0, fnv1a(was.data(), was.size())};
    ASSERT_TRUE(history->confirm(path, v, true));
    write_file(path, std::string(300'000, 'b'));  // the same size, other bytes
    queue_job(ForwardJob{"IMG_0007.JPG", "IMG_0007.jpg", path, nullptr, v});
    queue_job(job("B"));
    start(kFast);
    ASSERT_TRUE(host.wait_for(2, 20s));
    const auto entries = log();
    EXPECT_EQ(entries[0].status, ForwardLogStatus::Error);
    EXPECT_EQ(entries[0].source_filename, "IMG_0007.JPG");
    EXPECT_EQ(entries[0].size_bytes, was.size());
    ASSERT_TRUE(entries[0].message);
    EXPECT_NE(entries[0].message->find("転送元ファイルが受信したときの内容から変わった"), std::string::npos)
        << *entries[0].message;
    EXPECT_EQ(entries[1].status, ForwardLogStatus::Completed);
    EXPECT_EQ(entries[1].dest_filename, "B.jpg");
    EXPECT_FALSE((*history->lookup(path))->processed);
    EXPECT_FALSE(fs::exists(dir / "station" / "IMG_0007.jpg"));
}
