// The listener that records each completed upload in the history.
#include "intake/ftp_intake.hpp"

#include <gtest/gtest.h>

#include "support/run_task.hpp"
#include "support/temp_dir.hpp"

using namespace norvelle;
using namespace norvelle::test;
namespace fs = std::filesystem;

// The upload is read below the engine's root handle: a folder that became a
// link to somewhere else after the upload cannot make the history vouch for
// a file from outside, and the camera hears that the upload failed.
TEST(CompletionListener, RecordsWhatIsBelowTheRootAndNothingThroughALinkedFolder) {
    rt::Runtime runtime(1, 2);
    TempDir tmp;
    const fs::path root = tmp.path() / "root";
    write_file(root / "DCIM" / "IMG_0001.JPG", "inside");
    write_file(tmp.path() / "outside" / "IMG_0002.JPG", "outside");
    fs::create_directory_symlink(tmp.path() / "outside", root / "SWAPPED");

    auto history = TransferHistory::load(tmp.path() / "data", runtime.blocking_pool());
    ASSERT_TRUE(history.has_value());
    auto dir = ftpd::ConfinedDir::open(root);
    ASSERT_TRUE(dir.has_value());
    auto channel = std::make_shared<CompletionChannel>(runtime.executor(), kCompletionChannelCapacity);
    CompletionListener listener(*dir, *history, channel, std::make_shared<ServiceControl>(),
                                runtime.blocking_pool());

    struct Case {
        const char* ftp_path;
        const char* local;
        bool recorded;
    };
    const Case cases[] = {
        {"/DCIM/IMG_0001.JPG", "DCIM/IMG_0001.JPG", true},
        {"/SWAPPED/IMG_0002.JPG", "SWAPPED/IMG_0002.JPG", false},
    };
    for (const auto& k : cases) {
        const bool taken = run_task(
            runtime,
            listener.on_event(ftpd::User{"camera"}, {ftpd::EventKind::UploadCompleted, k.ftp_path, {}, 6}));
        EXPECT_EQ(taken, k.recorded) << k.ftp_path;
        auto record = (*history)->lookup(fs::canonical(root) / k.local);
        ASSERT_TRUE(record.has_value()) << k.ftp_path;
        EXPECT_EQ(record->has_value(), k.recorded) << k.ftp_path;
    }
}
