// The hot folder's rescan on its own: the processing task runs on a hot folder
// source whose watcher never starts, so every file it takes was found by a
// rescan. A quick rescan lists only folders whose time moved and so finds
// what was added; a full one re-reads every stamp and finds a file rewritten
// in place. Over a tree that did not change a rescan lists nothing and asks
// the history nothing, and what vanished is forgotten.
#include "intake/hot_folder.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>

#include "support/eventually.hpp"
#include "support/run_task.hpp"
#include "support/temp_dir.hpp"

using namespace norvelle;
using namespace norvelle::test;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Forwarding off: a picture taken is marked processed at once.
class QuietHost final : public ProcessingHost {
  public:
    rt::Task<ForwardSettings> forward_settings() override { co_return ForwardSettings{}; }
    rt::Task<void> add_forward_log(ForwardLogEntry) override { co_return; }
    rt::Task<bool> forward_enabled() override { co_return false; }
    rt::Task<void> add_receive_log(std::string filename, std::uint64_t, ThumbnailRef) override {
        std::lock_guard lock(mutex_);
        received_.push_back(std::move(filename));
        co_return;
    }
    rt::Task<void> add_unforwarded_receive_log(std::string filename, std::uint64_t, std::string) override {
        std::lock_guard lock(mutex_);
        received_.push_back(std::move(filename));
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
    std::vector<std::string> errors() {
        std::lock_guard lock(mutex_);
        return errors_;
    }

  private:
    std::mutex mutex_;
    std::vector<std::string> received_;
    std::vector<std::string> errors_;
};

// The hot folder source with its watcher left out: nothing arrives but what
// a rescan finds.
class RescansOnly final : public PictureSource {
  public:
    explicit RescansOnly(std::shared_ptr<HotFolderSource> inner) : inner_(std::move(inner)) {}
    rt::Task<Status> open(rt::asio::thread_pool&) override { co_return Status{}; }
    rt::WakeupSignal& arrivals() override { return never_; }
    void take_arrivals(std::vector<fs::path>&) override {}
    Result<std::vector<fs::path>> rescan(TransferHistory& history, const fs::path& root) override {
        return inner_->rescan(history, root);
    }
    bool ready(const platform::FileStamp& stamp,
               std::chrono::steady_clock::duration unchanged) const override {
        return inner_->ready(stamp, unchanged);
    }
    bool confirmed_by_upload() const override { return inner_->confirmed_by_upload(); }
    std::string_view log_target() const override { return inner_->log_target(); }

  private:
    std::shared_ptr<HotFolderSource> inner_;
    rt::WakeupSignal never_;
};

// A rescan every 100 ms, 200 ms to settle.
constexpr std::chrono::milliseconds kTick{20};
constexpr int kTicksPerRescan = 5;
constexpr std::chrono::milliseconds kSettle{200};
// Only the first rescan of a run is full.
constexpr int kNoFullRescan = 1'000'000;

// Waits until condition holds, for at most twenty seconds.
// Rescans come a few hundred milliseconds apart here, and settling and a
// full pass take several of them.
bool after_rescans(const std::function<bool()>& condition) {
    return eventually(condition, 20s);
}

// Gives every folder of the tree a time an hour ago, as a season's folders
// have: a rescan trusts such a time, and the next name added moves it.
void age_folders(const fs::path& root) {
    const auto old = fs::file_time_type::clock::now() - 1h;
    for (const auto& e : fs::recursive_directory_iterator(root))
        if (e.is_directory() && !e.is_symlink()) fs::last_write_time(e.path(), old);
    fs::last_write_time(root, old);
}

class HotFolderRescans : public ::testing::Test {
  protected:
    void SetUp() override { fresh(); }
    void TearDown() override { stop(); }

    // A hot folder and a history of their own, for each case of a table.
    void fresh() {
        ++runs;
        root = dir / ("hot-" + std::to_string(runs));
        fs::create_directories(root);
        history = *TransferHistory::load(dir / ("data-" + std::to_string(runs)), runtime.blocking_pool());
    }

    void start(int rescans_per_full) {
        source = std::make_shared<HotFolderSource>(root, kSettle, rescans_per_full);
        control = std::make_shared<ServiceControl>();
        task =
            rt::TaskHandle::spawn(runtime.executor(),
                                  run_processing(norvelle::Processing{host,
                                                                      runtime.blocking_pool(),
                                                                      std::make_shared<RescansOnly>(source),
                                                                      root,
                                                                      queue,
                                                                      control,
                                                                      history,
                                                                      {kTick, kTicksPerRescan}}),
                                  "hot folder");
    }
    void stop() {
        if (!control) return;
        control->stop();
        EXPECT_EQ(run_task(runtime, task.wait()), rt::TaskEnd::Completed);
        control.reset();
    }

    // Processed in the version the file holds now.
    bool processed(const fs::path& file) {
        auto record = history->lookup(file);
        const std::string bytes = read_file(file);
        return record && *record && (*record)->processed && (*record)->version.size == bytes.size() &&
               (*record)->version.hash == fnv1a(bytes.data(), bytes.size());
    }
    bool all_processed(const std::vector<fs::path>& files) {
        return std::all_of(files.begin(), files.end(), [&](const fs::path& f) { return processed(f); });
    }
    // The counts of the first rescan that ends `passes` rescans after `after`.
    KnownTreeCounts counts_after(const KnownTreeCounts& after, std::uint64_t passes) {
        KnownTreeCounts now;
        EXPECT_TRUE(after_rescans([&] {
            now = source->rescan_counts();
            return now.passes >= after.passes + passes;
        }));
        return now;
    }

    // Pictures in the hot folder and a folder below it, there before the start.
    std::vector<fs::path> season() {
        std::vector<fs::path> files;
        for (const char* name : {"IMG_0001.JPG", "IMG_0002.CR3", "a/IMG_0003.JPG", "a/IMG_0004.NEF",
                                 "a/b/IMG_0005.JPG", "c/IMG_0006.ARW"}) {
            files.push_back(root / name);
            write_file(files.back(), std::string("picture ") + name);
        }
        write_file(root / "a" / "notes.txt", "not a picture");
        age_folders(root);
        return files;
    }

    TempDir dir;
    int runs = 0;
    fs::path root;
    rt::Runtime runtime{1, 2};
    QuietHost host;
    std::shared_ptr<TransferHistory> history;
    std::shared_ptr<ForwardQueue> queue =
        std::make_shared<ForwardQueue>(runtime.executor(), kForwardQueueSize);
    std::shared_ptr<HotFolderSource> source;
    std::shared_ptr<ServiceControl> control;
    rt::TaskHandle task;
};

}  // namespace

TEST_F(HotFolderRescans, FindsWhatTheWatcherMissed) {
    struct Case {
        const char* what;
        int rescans_per_full;
        // Changes the tree once the season is processed; gives the file to be taken.
        std::function<fs::path(const fs::path& root)> change;
    };
    const Case cases[] = {
        {"a picture added to the hot folder itself, by a quick rescan", kNoFullRescan,
         [](const fs::path& r) {
             write_file(r / "IMG_0100.JPG", "new");
             return r / "IMG_0100.JPG";
         }},
        {"a picture added to a folder below, by a quick rescan", kNoFullRescan,
         [](const fs::path& r) {
             write_file(r / "a" / "b" / "IMG_0101.JPG", "new");
             return r / "a" / "b" / "IMG_0101.JPG";
         }},
        {"a picture in a new folder two down, by a quick rescan", kNoFullRescan,
         [](const fs::path& r) {
             write_file(r / "new" / "deeper" / "IMG_0102.JPG", "new");
             return r / "new" / "deeper" / "IMG_0102.JPG";
         }},
        {"a picture rewritten in place, by a full rescan", 3,
         [](const fs::path& r) {
             const auto folder_time = fs::last_write_time(r / "a");
             write_file(r / "a" / "IMG_0003.JPG", "rewritten, longer than before");
             EXPECT_EQ(fs::last_write_time(r / "a"), folder_time) << "the folder's time moved";
             return r / "a" / "IMG_0003.JPG";
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fresh();
        const auto files = season();
        start(c.rescans_per_full);
        ASSERT_TRUE(after_rescans([&] { return all_processed(files); }));
        // Changed once the rescans hold every file as processed, so only a
        // rescan that looks at it again can take it.
        counts_after(source->rescan_counts(), 2);
        const fs::path taken = c.change(root);
        EXPECT_TRUE(after_rescans([&] { return processed(taken); }));
        stop();
    }
    EXPECT_EQ(host.errors(), std::vector<std::string>{});
}

TEST_F(HotFolderRescans, OverAnUnchangedTreeAsksTheHistoryNothing) {
    struct Case {
        const char* what;
        int rescans_per_full;
        bool lists_folders;
    };
    const Case cases[] = {
        {"quick rescans list no folder", kNoFullRescan, false},
        {"full rescans list every folder again", 2, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fresh();
        const auto files = season();
        start(c.rescans_per_full);
        ASSERT_TRUE(after_rescans([&] { return all_processed(files); }));
        // A rescan under way when the last mark was made may not have seen
        // it; the one after it has, and from then on nothing is asked.
        const auto learnt = counts_after(source->rescan_counts(), 2);
        const auto later = counts_after(learnt, 4);
        EXPECT_EQ(later.history_lookups, learnt.history_lookups);
        if (c.lists_folders)
            EXPECT_GE(later.folders_listed, learnt.folders_listed + 4);  // root, a, a/b, c at least once
        else
            EXPECT_EQ(later.folders_listed, learnt.folders_listed);
        EXPECT_EQ(later.known_files, files.size());
        EXPECT_EQ(later.known_folders, 4u);
        stop();
    }
}

TEST_F(HotFolderRescans, AfterARestartAsksTheHistoryOnceAboutEachFileAndTakesNothingAgain) {
    const auto files = season();
    start(kNoFullRescan);
    ASSERT_TRUE(after_rescans([&] { return all_processed(files); }));
    stop();
    ASSERT_EQ(host.received().size(), files.size());

    start(kNoFullRescan);
    const auto counts = counts_after(KnownTreeCounts{}, 3);
    EXPECT_EQ(counts.history_lookups, files.size());
    EXPECT_EQ(counts.known_files, files.size());
    EXPECT_EQ(host.received().size(), files.size());
}

TEST_F(HotFolderRescans, AFolderThatVanishesIsForgottenWithAllItHeld) {
    struct Case {
        const char* what;
        std::function<void(const fs::path& folder, const fs::path& outside)> replace;
    };
    const Case cases[] = {
        {"removed", [](const fs::path&, const fs::path&) {}},
        {"replaced by a link to a folder of pictures",
         [](const fs::path& folder, const fs::path& outside) {
             fs::create_directory_symlink(outside, folder);
         }},
        {"replaced by a file", [](const fs::path& folder, const fs::path&) { write_file(folder, "a file"); }},
    };
    const fs::path outside = dir / "outside";
    for (const char* name : {"IMG_0200.JPG", "IMG_0201.JPG"}) write_file(outside / name, "elsewhere");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fresh();
        auto files = season();  // the folder a holds 3 of them, one in a/b
        start(kNoFullRescan);
        ASSERT_TRUE(after_rescans([&] { return all_processed(files); }));
        fs::remove_all(root / "a");
        c.replace(root / "a", outside);
        const auto forgotten = [&] {
            const auto counts = source->rescan_counts();
            return counts.known_files == files.size() - 3 && counts.known_folders == 2;  // the root and c
        };
        EXPECT_TRUE(after_rescans(forgotten));
        // Had the link been followed, its pictures would be known files and
        // taken; they are neither.
        for (const char* name : {"IMG_0200.JPG", "IMG_0201.JPG"}) {
            auto record = history->lookup(root / "a" / name);
            EXPECT_TRUE(record && !*record) << name;
        }
        stop();
    }
}
