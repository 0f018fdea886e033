// The ReadDirectoryChangesW watcher: creations and changes anywhere below the
// root, folders that arrive with files in them, a full queue.
// windows_text.hpp first: it prepares windows.h as the other system headers expect. clang-format off
#include "platform/windows_text.hpp"
// clang-format on

#include <boost/asio/io_context.hpp>
#include <set>

#include "check.hpp"
#include "platform/file_watcher.hpp"
#include "support.hpp"

using namespace norvelle;
using platform::WatchEvent;
namespace fs = std::filesystem;

namespace {

// Collects what a watcher reports. Members are destroyed in reverse order, so the watcher goes
// first, then this reference to the queue, and last the io_context whose executor the queue uses.
// The context is never run: drain takes events with try_receive, which does not wait.
struct Watch {
    boost::asio::io_context io;
    std::shared_ptr<platform::WatchQueue> queue;
    std::unique_ptr<platform::FileWatcher> watcher;
    // Keeps every drained event, so saw also finds one that an earlier call took from the queue,
    // and the order of the checks does not matter.
    std::vector<WatchEvent> seen;

    Watch(const fs::path& root, std::size_t capacity = platform::kWatchQueueSize)
        : queue(std::make_shared<platform::WatchQueue>(io.get_executor(), capacity)) {
        auto w = platform::FileWatcher::watch(root, queue);
        if (!w) throw std::runtime_error(w.error().message);
        watcher = std::move(*w);
    }

    void drain() {
        while (auto e = queue->try_receive()) seen.push_back(std::move(*e));
    }

    // Waits until path was reported with kind.
    bool saw(const fs::path& path, WatchEvent::Kind kind) {
        return wintest::eventually([&] {
            drain();
            for (const auto& e : seen)
                if (e.kind == kind)
                    for (const auto& p : e.paths)
                        if (p == path) return true;
            return false;
        });
    }
};

}  // namespace

TEST(FileWatcher, CreationsAndChangesAnywhereBelow) {
    wintest::TempDir tmp;
    const fs::path root = tmp.path();
    // Written before the watch begins, so the later write to it must be reported as a change and
    // not as a creation.
    wintest::write_file(root / L"old.jpg", "old");
    Watch w(root);

    wintest::write_file(root / L"new.jpg", "new");
    CHECK(w.saw(root / L"new.jpg", WatchEvent::Kind::Created));

    wintest::write_file(root / L"old.jpg", "changed");
    CHECK(w.saw(root / L"old.jpg", WatchEvent::Kind::Modified));

    // A tree made after the watch began is watched too.
    wintest::write_file(root / L"a/b/c/deep.cr3", "deep");
    CHECK(w.saw(root / L"a/b/c/deep.cr3", WatchEvent::Kind::Created));

    // A file renamed into the tree counts as created.
    wintest::write_file(tmp.path() / L"x.tmp", "x");
    // The root is the temporary folder itself, so this moves a file between two watched folders.
    // Its new name must still arrive as Created.
    fs::rename(tmp.path() / L"x.tmp", root / L"a/renamed.jpg");
    CHECK(w.saw(root / L"a/renamed.jpg", WatchEvent::Kind::Created));
}

TEST(FileWatcher, AFolderMovedInReportsItsFiles) {
    wintest::TempDir outside;
    wintest::TempDir tmp;
    const fs::path root = tmp.path();
    Watch w(root);
    // The files are written outside the watched tree, so their own creation goes unseen. The
    // rename brings in the whole folder in one step, and the watcher has to find the files inside
    // it.
    wintest::write_file(outside.path() / L"card/DCIM/1.jpg", "1");
    wintest::write_file(outside.path() / L"card/DCIM/sub/2.nef", "2");
    fs::rename(outside.path() / L"card", root / L"card");
    CHECK(w.saw(root / L"card/DCIM/1.jpg", WatchEvent::Kind::Created));
    CHECK(w.saw(root / L"card/DCIM/sub/2.nef", WatchEvent::Kind::Created));
    w.drain();
    // Only the files count as created; the folder that carried them must not be reported as such.
    for (const auto& e : w.seen)
        for (const auto& p : e.paths) CHECK(p != root / L"card" || e.kind != WatchEvent::Kind::Created);
}

TEST(FileWatcher, AFullQueueDropsAndTheWatchGoesOn) {
    wintest::TempDir tmp;
    const fs::path root = tmp.path();
    Watch w(root, 2);
    for (int i = 0; i < 20; ++i) wintest::write_file(root / (std::to_wstring(i) + L".jpg"), "x");
    // Gives the watcher time to meet the full queue. Nothing is drained meanwhile, so at most two
    // of the twenty files can be waiting.
    Sleep(500);
    w.drain();
    CHECK(w.seen.size() <= 2);
    // Draining has made room again, so this event arrives only if the watch survived the dropped
    // ones.
    wintest::write_file(root / L"after.jpg", "x");
    CHECK(w.saw(root / L"after.jpg", WatchEvent::Kind::Created));
}

TEST(FileWatcher, ARootThatIsNotThereFails) {
    wintest::TempDir tmp;
    boost::asio::io_context io;
    // The queue is made by hand because Watch throws on failure, and this case needs the error
    // itself.
    auto queue = std::make_shared<platform::WatchQueue>(io.get_executor(), 8);
    auto w = platform::FileWatcher::watch(tmp.path() / L"missing", queue);
    REQUIRE(!w);
    CHECK(!w.error().message.empty());
}
