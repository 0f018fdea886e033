// The processing task on its own, fed by the FTP source's channel as the
// listener feeds it, with a host that records what the task tells the program:
// one file's failure stays that file's, a failure that may pass is retried
// ever more slowly, and a picture whose preview fails on its whole content is
// tried once and shown once per version. Also the
// hot folder's rescan, which must walk past folders it cannot enter, and the
// names that count as pictures.
#include "intake/processing.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "intake/ftp_intake.hpp"
#include "intake/hot_folder.hpp"
#include "support/run_task.hpp"
#include "support/temp_dir.hpp"

using namespace norvelle;
using namespace norvelle::test;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

class RecordingHost final : public ProcessingHost {
  public:
    std::atomic<bool> forwarding{false};
    std::atomic<int> forward_checks{0};
    std::atomic<int> check_failures_left{0};  // forward_enabled throws this many times

    rt::Task<ForwardSettings> forward_settings() override { co_return ForwardSettings{}; }
    rt::Task<bool> forward_enabled() override {
        ++forward_checks;
        if (check_failures_left > 0) {
            --check_failures_left;
            throw std::runtime_error("the settings are not there");
        }
        co_return forwarding.load();
    }
    rt::Task<void> add_forward_log(ForwardLogEntry entry) override {
        std::lock_guard lock(mutex_);
        forward_log_.push_back(std::move(entry));
        co_return;
    }
    rt::Task<void> add_receive_log(std::string filename, std::uint64_t, ThumbnailRef) override {
        std::lock_guard lock(mutex_);
        received_.push_back(std::move(filename));
        co_return;
    }
    rt::Task<void> add_unforwarded_receive_log(std::string filename, std::uint64_t,
                                               std::string reason) override {
        std::lock_guard lock(mutex_);
        unforwarded_.push_back(std::move(filename) + ": " + std::move(reason));
        co_return;
    }
    rt::Task<void> report_error(std::string message) override {
        std::lock_guard lock(mutex_);
        errors_.push_back(std::move(message));
        co_return;
    }
    std::vector<std::string> received() {
        std::lock_guard lock(mutex_);
        return received_;
    }
    std::vector<ForwardLogEntry> forward_log() {
        std::lock_guard lock(mutex_);
        return forward_log_;
    }
    std::vector<std::string> unforwarded() {
        std::lock_guard lock(mutex_);
        return unforwarded_;
    }

  private:
    std::mutex mutex_;
    std::vector<std::string> received_;
    std::vector<ForwardLogEntry> forward_log_;
    std::vector<std::string> unforwarded_;
    std::vector<std::string> errors_;
};

class ProcessingTask : public ::testing::Test {
  protected:
    void SetUp() override {
        fs::create_directories(root);
        history = *TransferHistory::load(dir / "data", runtime.blocking_pool());
        task = rt::TaskHandle::spawn(
            runtime.executor(),
            run_processing(norvelle::Processing{
                host, runtime.blocking_pool(), source, root, queue, control, history, {kTick, 10}}),
            "processing");
    }
    void TearDown() override {
        control->stop();
        EXPECT_EQ(run_task(runtime, task.wait()), rt::TaskEnd::Completed);
    }
    // As a camera's upload arrives: written, recorded as confirmed, handed over.
    fs::path upload(const std::string& name, std::string_view bytes) {
        const fs::path file = root / name;
        write_file(file, bytes);
        auto version = run_task(runtime, history->version_of(file));
        EXPECT_TRUE(version);
        EXPECT_TRUE(history->confirm(file, *version, true));
        EXPECT_TRUE(run_task(runtime, completed->send(file)));
        return file;
    }
    // Waits until condition holds, for at most ten seconds.
    template <class F>
    bool eventually(F condition) {
        for (auto end = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < end;
             std::this_thread::sleep_for(10ms))
            if (condition()) return true;
        return condition();
    }
    bool processed(const fs::path& file) {
        auto record = history->lookup(file);
        return record && *record && (*record)->processed;
    }

    static constexpr std::chrono::milliseconds kTick{50};
    TempDir dir;
    fs::path root = dir / "received";
    rt::Runtime runtime{1, 2};
    RecordingHost host;
    std::shared_ptr<TransferHistory> history;
    std::shared_ptr<CompletionChannel> completed =
        std::make_shared<CompletionChannel>(runtime.executor(), kCompletionChannelCapacity);
    std::shared_ptr<FtpUploads> source = std::make_shared<FtpUploads>(completed);
    std::shared_ptr<ForwardQueue> queue =
        std::make_shared<ForwardQueue>(runtime.executor(), kForwardQueueSize);
    std::shared_ptr<ServiceControl> control = std::make_shared<ServiceControl>();
    rt::TaskHandle task;
};

}  // namespace

TEST_F(ProcessingTask, AFileWhoseStepThrowsIsRetriedAndTheOthersGoOn) {
    host.check_failures_left = 1;
    const auto first = upload("IMG_0001.JPG", "first");
    ASSERT_TRUE(eventually([&] { return processed(first); }));
    const auto second = upload("IMG_0002.JPG", "second");
    ASSERT_TRUE(eventually([&] { return processed(second); }));
    EXPECT_EQ(host.received(), (std::vector<std::string>{"IMG_0001.JPG", "IMG_0002.JPG"}));
}

// The content was read whole, so the extraction fails the same way every
// time: one attempt and one error entry per version, and a new upload of the
// name is a new version, tried again.
TEST_F(ProcessingTask, APreviewThatFailsOnTheWholeContentIsTriedOnceAndShownOncePerVersion) {
    host.forwarding = true;
    const auto file = upload("IMG_0003.CR3", "not a raw file at all");
    ASSERT_TRUE(eventually([&] { return host.forward_log().size() == 1; }));
    const auto first = host.forward_log().at(0);
    EXPECT_EQ(first.status, ForwardLogStatus::Error);
    EXPECT_EQ(first.source_filename, "IMG_0003.CR3");
    EXPECT_EQ(first.dest_filename, "IMG_0003.jpg");
    EXPECT_EQ(first.message.value_or(""),
              "プレビューを作成できないため転送しません: 埋め込みJPEGが見つかりません");
    EXPECT_EQ(host.forward_checks.load(), 1);

    // The same bytes handed over again, then another file: arrivals are
    // handled in path order within a pass and passes in turn, so once the
    // other one is shown the repeat has been handled too.
    upload("IMG_0003.CR3", "not a raw file at all");
    upload("Z0001.CR3", "nor is this one");
    ASSERT_TRUE(eventually([&] { return host.forward_log().size() == 2; }));
    EXPECT_EQ(host.forward_log().at(1).source_filename, "Z0001.CR3");
    EXPECT_EQ(host.forward_checks.load(), 2) << "the repeat was not tried again";

    upload("IMG_0003.CR3", "a new version, and still no raw file");
    ASSERT_TRUE(eventually([&] { return host.forward_log().size() == 3; }));
    EXPECT_EQ(host.forward_log().at(2).source_filename, "IMG_0003.CR3");
    EXPECT_EQ(host.forward_log().at(2).status, ForwardLogStatus::Error);
    EXPECT_EQ(host.received(), (std::vector<std::string>{"IMG_0003.CR3", "Z0001.CR3", "IMG_0003.CR3"}));
    EXPECT_FALSE(processed(file)) << "not marked done: a restart tries it once more";
}

// A failure that may pass (here the settings cannot be read) is retried, ever
// more slowly, until the attempt gets through.
TEST_F(ProcessingTask, AFailureThatMayPassIsRetriedEverMoreSlowly) {
    host.forwarding = true;
    host.check_failures_left = 4;
    const auto started = std::chrono::steady_clock::now();
    upload("IMG_0004.CR3", "not a raw file at all");
    ASSERT_TRUE(eventually([&] { return !host.forward_log().empty(); }));
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(host.forward_checks.load(), 5) << "four that failed, the fifth reached the extraction";
    // Pauses doubling from one tick: 1 + 2 + 4 + 8 ticks before the fifth attempt.
    EXPECT_GE(took, 15 * kTick);
    const auto log = host.forward_log();
    ASSERT_EQ(log.size(), 1u) << "the failures that may pass are not shown";
    EXPECT_EQ(log[0].status, ForwardLogStatus::Error);
}

TEST(HotFolderRescan, AFolderThatCannotBeOpenedEndsOnlyItsOwnBranch) {
    TempDir dir;
    const fs::path root = dir / "hot";
    // Each folder holds a picture and a chain of folders, with a picture three
    // down, that grows too deep to open by path (beyond PATH_MAX).
    const std::string part(200, 'n');
    std::vector<fs::path> pictures;
    for (const char* name : {"a", "b", "c", "d", "e"}) {
        write_file(root / name / "IMG.JPG", "x");
        pictures.push_back(root / name / "IMG.JPG");
        write_file(root / name / part / part / part / "DEEP.JPG", "x");
        pictures.push_back(root / name / part / part / part / "DEEP.JPG");
        int fd = ::open((root / name / part / part / part).c_str(), O_DIRECTORY | O_RDONLY);
        for (int depth = 3; depth < 25 && fd >= 0; ++depth) {
            ASSERT_EQ(::mkdirat(fd, part.c_str(), 0755), 0);
            const int next = ::openat(fd, part.c_str(), O_DIRECTORY | O_RDONLY);
            ::close(fd);
            fd = next;
        }
        ASSERT_GE(fd, 0);
        ::close(fd);
    }
    rt::Runtime runtime{1, 1};
    auto history = *TransferHistory::load(dir / "data", runtime.blocking_pool());
    HotFolderSource source(root);

    // Only two more descriptors than are open now: a folder the walk opens
    // while it holds others fails, as it would on a system short of them.
    int open_now = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/fd")) ++open_now;
    rlimit before{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
    rlimit tight = before;
    tight.rlim_cur = static_cast<rlim_t>(open_now + 2);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
    auto found = source.rescan(*history, root);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &before), 0);

    ASSERT_TRUE(found);
    std::sort(found->begin(), found->end());
    std::sort(pictures.begin(), pictures.end());
    EXPECT_EQ(*found, pictures);
    // The chains are too deep for a removal by path as well: cut them into pieces first.
    std::error_code ignored;
    for (const char* name : {"a", "b", "c", "d", "e"}) {
        fs::path p = root / name;
        for (int depth = 0; depth < 12; ++depth) p /= part;
        fs::rename(p, dir / (std::string("cut-") + name), ignored);
    }
}

// A movie gets one entry that says it is not forwarded, once per version,
// and never reaches the forward queue, forwarding on or not.
TEST_F(ProcessingTask, AMovieIsLoggedOnceAsNotForwardedAndNeverQueued) {
    host.forwarding = true;
    const std::string bytes = std::string("\x00\x00\x00\x18", 4) + "ftypXAVC" + std::string(1 << 16, 'm');
    const auto movie = upload("C0001.MP4", bytes);
    ASSERT_TRUE(eventually([&] { return processed(movie); }));
    // Again with the same bytes, then a picture: arrivals are handled in
    // path order within a pass and passes in turn, so once the picture is
    // done the movie's second arrival has been handled too.
    upload("C0001.MP4", bytes);
    const auto picture = upload("Z0001.JPG", "not a picture, kept for a later try");
    ASSERT_TRUE(eventually([&] { return !host.forward_log().empty(); }));
    EXPECT_EQ(host.unforwarded(), (std::vector<std::string>{"C0001.MP4: 動画は転送しません"}));
    EXPECT_EQ(host.received(), (std::vector<std::string>{"Z0001.JPG"}));
    EXPECT_EQ(host.forward_log().at(0).source_filename, "Z0001.JPG");
    EXPECT_FALSE(queue->try_receive()) << "nothing was offered to the station";
    EXPECT_FALSE(processed(picture));
}

namespace {

fs::path samples() {
    if (const char* s = std::getenv("NORVELLE_SAMPLES")) return s;
    return fs::path(NORVELLE_SOURCE_DIR_DEFAULT) / ".." / "shared" / "samples";
}

}  // namespace

// An upright JPEG upload is forwarded as its file and holds no bytes in the
// queue; a turned one holds its picture, and waits while those bytes do not
// fit beside what the queue holds, as it would for a full queue.
TEST_F(ProcessingTask, AnUprightJpegGoesAsItsFileAndATurnedOneWaitsForRoomForItsBytes) {
    const fs::path upright = samples() / "jpeg" / "fullsize" / "exif_sony-alpha-6000.jpg";
    const fs::path turned = samples() / "jpeg" / "orientation" / "jpeg-exif_IMG_0001.JPG";
    ASSERT_TRUE(fs::exists(upright) && fs::exists(turned)) << "the samples are missing: " << samples();
    // The queue's bytes all taken by a job already in it.
    ForwardJob filler;
    filler.data = std::make_shared<const std::vector<std::uint8_t>>(kForwardQueueBytes, std::uint8_t(1));
    ASSERT_TRUE(queue->offer(std::move(filler)));
    host.forwarding = true;

    const auto first = upload("IMG_0006.JPG", read_file(turned));
    // Bytes after the picture travel along and count in the version.
    const std::string upload_bytes = read_file(upright) + std::string(3 << 20, '\0');
    const auto second = upload("IMG_0007.JPG", upload_bytes);
    // Files are tried in path order: once the upright one is queued, the
    // turned one has been tried and found no room.
    ASSERT_TRUE(eventually([&] { return queue->queued() == 2; }));
    EXPECT_EQ(queue->held_bytes(), kForwardQueueBytes);

    auto taken = queue->try_receive();
    ASSERT_TRUE(taken);
    EXPECT_EQ(taken->held_bytes(), kForwardQueueBytes);
    ASSERT_TRUE(eventually([&] { return queue->queued() == 2; })) << "the turned picture never came in";

    auto as_file = queue->try_receive();
    ASSERT_TRUE(as_file);
    EXPECT_EQ(as_file->path, second);
    EXPECT_TRUE(as_file->sends_file());
    EXPECT_EQ(as_file->version, *run_task(runtime, history->version_of(second)));
    EXPECT_EQ(as_file->send_size(), upload_bytes.size());

    auto made = queue->try_receive();
    ASSERT_TRUE(made);
    EXPECT_EQ(made->path, first);
    ASSERT_FALSE(made->sends_file());
    ASSERT_GE(made->data->size(), 2u);
    EXPECT_EQ((*made->data)[0], 0xFF);
    EXPECT_EQ((*made->data)[1], 0xD8);
    EXPECT_EQ(made->version, *run_task(runtime, history->version_of(first)));
}

// A RAW file larger than any camera writes is never held in memory: it is
// received and logged, told once, and its version is done, never forwarded.
TEST_F(ProcessingTask, APictureFileLargerThanAnyCameraWritesIsToldOnceAndNotForwarded) {
    host.forwarding = true;
    const fs::path file = root / "IMG_0008.CR3";
    write_file(file, "II*\0");
    const std::uint64_t size = kSnapshotMostHeld + 100'000'000;
    fs::resize_file(file, size);  // sparse
    auto version = run_task(runtime, history->version_of(file));
    ASSERT_TRUE(version);
    ASSERT_TRUE(history->confirm(file, *version, true));
    ASSERT_TRUE(run_task(runtime, completed->send(file)));
    ASSERT_TRUE(eventually([&] { return processed(file); }));
    EXPECT_EQ(host.received(), (std::vector<std::string>{"IMG_0008.CR3"}));
    const auto log = host.forward_log();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].status, ForwardLogStatus::Warning);
    EXPECT_EQ(log[0].size_bytes, size);
    EXPECT_EQ(log[0].message, "ファイルが大きすぎるため転送しません（636 MB、上限 536 MB）");
    EXPECT_FALSE(queue->try_receive());
}

TEST(SupportedFiles, ByTheExtensionAfterTheLastDotInAnyLetterCase) {
    struct Case {
        const char* name;
        bool supported;
    };
    const Case cases[] = {
        {"IMG_0001.JPG", true},  {"img_0001.jpeg", true}, {"A.Cr3", true},
        {"x.tar.nef", true},     {"a.dng", true},         {"photo.jpg.txt", false},
        {"a.jpgx", false},       {"a.jp", false},         {"jpg", false},
        {".jpg", false},         {"a.", false},           {"a.jpg ", false},
        {"a.j\xc3\xa9g", false}, {"..", false},           {"a.jpg/", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(is_supported_file(fs::path("folder") / c.name), c.supported);
        if (!std::string_view(c.name).ends_with('/')) EXPECT_EQ(is_supported_name(c.name), c.supported);
    }
}

TEST(SupportedFiles, ByExtensionInAnyAsciiCase) {
    const std::pair<const char*, bool> cases[] = {
        {"IMG_0001.JPG", true},  {"a.jpeg", true},         {"A.CR3", true},           {"DSC_0001.NEF", true},
        {"_DSF0001.HIF", true},  {"IMG_0001.hif", true},   {"IMG_0001.HEIC", true},   {"IMG_0001.heif", true},
        {"IMG_0001.HeIf", true}, {"IMG_0001.avif", false}, {"IMG_0001.heics", false}, {"IMG_0001.hei", false},
        {"HIF", false},          {"notes.txt", false},     {"IMG_0001.", false},
    };
    for (const auto& [name, supported] : cases) EXPECT_EQ(is_supported_file(name), supported) << name;
}
