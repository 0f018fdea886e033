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

// A picture whose structure runs past its end (a camera switched off while
// it sent, closing the connection in order) is not recorded, and the
// engine's report of the refusal is told as a cut upload, once; the camera's
// whole upload of it is recorded. A movie is recorded as it came.
TEST(CompletionListener, ACutPictureIsRefusedAndToldOnceItsWholeUploadIsRecorded) {
    rt::Runtime runtime(1, 2);
    TempDir tmp;
    const fs::path root = tmp.path() / "root";
    fs::create_directories(root);
    auto history = TransferHistory::load(tmp.path() / "data", runtime.blocking_pool());
    ASSERT_TRUE(history.has_value());
    auto dir = ftpd::ConfinedDir::open(root);
    ASSERT_TRUE(dir.has_value());
    auto channel = std::make_shared<CompletionChannel>(runtime.executor(), kCompletionChannelCapacity);
    CompletionListener listener(*dir, *history, channel, std::make_shared<ServiceControl>(),
                                runtime.blocking_pool());
    std::vector<std::string> told;
    listener.set_problem_sink([&](std::string, std::string, std::string text) { told.push_back(text); });

    // SOI, a frame, a scan with its data, EOI.
    const std::string jpeg = std::string(
                                 "\xFF\xD8\xFF\xC0\x00\x11\x08\x0B\xB8\x0F\xA0\x03\x01\x11\x00\x02\x11"
                                 "\x00\x03\x11\x00\xFF\xDA\x00\x08\x01\x01\x00\x00\x3F\x00",
                                 31) +
                             std::string(5000, '\x55') + "\xFF\xD9";
    const std::string movie = std::string("\x00\x00\x00\x18", 4) + "ftypXAVC" + std::string(12, '\0') +
                              std::string("\x00\x10\x00\x00", 4) + "mdat" + "only the start";
    const std::string address = "192.0.2.7";
    // As the engine does it: the listener first, then its report of a refusal.
    auto upload = [&](const std::string& name, const std::string& bytes) {
        write_file(root / name, bytes);
        const bool taken = run_task(
            runtime, listener.on_event(ftpd::User{"camera"},
                                       {ftpd::EventKind::UploadCompleted, "/" + name, {}, bytes.size()}));
        if (!taken) listener.on_problem({ftpd::PeerProblemKind::NotRecorded, address, "/" + name});
        return taken;
    };
    auto recorded_size = [&](const std::string& name) -> std::uint64_t {
        auto record = (*history)->lookup(fs::canonical(root) / name);
        return record && *record ? (*record)->version.size : 0;
    };

    EXPECT_FALSE(upload("IMG_0001.JPG", jpeg.substr(0, jpeg.size() / 2)));
    EXPECT_EQ(recorded_size("IMG_0001.JPG"), 0u);
    EXPECT_EQ(told,
              (std::vector<std::string>{"カメラ (192.0.2.7) からの IMG_0001.JPG "
                                        "は途中で切れていたため受信していません（カメラの再送を待ちます）"}));
    EXPECT_FALSE(channel->try_receive());

    EXPECT_TRUE(upload("IMG_0001.JPG", jpeg + "trailer"));
    EXPECT_EQ(recorded_size("IMG_0001.JPG"), jpeg.size() + 7);
    EXPECT_EQ(channel->try_receive(), fs::canonical(root) / "IMG_0001.JPG");
    EXPECT_TRUE(upload("C0001.MP4", movie));
    EXPECT_EQ(recorded_size("C0001.MP4"), movie.size());
    EXPECT_EQ(channel->try_receive(), fs::canonical(root) / "C0001.MP4");

    // A second cut picture within the minute is not told again; a refusal
    // for another reason is the engine's own.
    EXPECT_FALSE(upload("IMG_0002.JPG", jpeg.substr(0, 100)));
    listener.on_problem({ftpd::PeerProblemKind::NotRecorded, address, "/IMG_0003.JPG"});
    ASSERT_EQ(told.size(), 2u);
    EXPECT_EQ(told[1], camera_problem_text({ftpd::PeerProblemKind::NotRecorded, address, "/IMG_0003.JPG"}));
}
