// The listener that records each completed upload in the history, and the
// names the service refuses.
#include "intake/ftp_intake.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <optional>

#include "intake/upload_names.hpp"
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

// Which names the service refuses: whatever a camera names its pictures,
// movies and folders goes through; what would run a program or hides
// characters, at any level of the path, does not, and the receive log shows
// the refused name as its bytes are.
TEST(UploadNames, ProgramsAndHiddenCharactersAreRefusedCameraNamesAreNot) {
    const std::string rlo = "\xE2\x80\xAE", shy = "\xC2\xAD", tag = "\xF3\xA0\x80\x81";  // U+E0001
    struct Case {
        std::string path;
        std::optional<std::string> refused;
    };
    const Case cases[] = {
        {"/DCIM/100CANON/IMG_0001.JPG", std::nullopt},
        {"/DCIM/100MSDCF/DSC00001.ARW", std::nullopt},
        {"/PRIVATE/M4ROOT/CLIP/C0001.MP4", std::nullopt},
        {"/IMG_0001.JPG.tmp", std::nullopt},
        {"/setup.exe.jpg", std::nullopt},         // opens as a picture
        {"/driver.inf", std::nullopt},            // read by nothing on its own
        {"/写真/夏祭り_0001.JPG", std::nullopt},  // Japanese names stay names
        {"/bad\xff.jpg", std::nullopt},           // not UTF-8: the engine's own rule
        {"/setup.EXE", "setup.EXE"},
        {"/run.bat. .", "run.bat. ."},
        {"/Autorun.Inf", "Autorun.Inf"},
        {"/Tools.app/IMG_0001.JPG", "Tools.app"},
        {"/DCIM/IMG_0001" + rlo + "gpj.exe", "IMG_0001" + rlo + "gpj.exe"},
        {"/IMG" + shy + "0001.JPG", "IMG" + shy + "0001.JPG"},
        {"/IMG" + tag + ".JPG", "IMG" + tag + ".JPG"},
        {"/100" + rlo + "/IMG_0001.JPG", "100" + rlo},
    };
    for (const auto& c : cases) EXPECT_EQ(refused_upload_name(c.path), c.refused) << c.path;
    EXPECT_EQ(visible_name("IMG_0001" + rlo + "gpj.exe"), "IMG_0001<U+202E>gpj.exe");
    EXPECT_EQ(visible_name("IMG" + tag + ".JPG"), "IMG<U+E0001>.JPG");
    const std::string text = camera_problem_text(
        {ftpd::PeerProblemKind::NameRefused, "192.168.1.20", "/IMG_0001" + rlo + "gpj.exe"});
    EXPECT_NE(text.find("192.168.1.20"), std::string::npos) << text;
    EXPECT_NE(text.find("IMG_0001<U+202E>gpj.exe"), std::string::npos) << text;
    EXPECT_EQ(text.find(rlo), std::string::npos) << text;
    // A name the disk refuses for its own reasons keeps its text.
    EXPECT_EQ(camera_problem_text({ftpd::PeerProblemKind::NameRefused, "192.168.1.20", "/a?b.JPG"}),
              fmt::format(kCameraNameRefused, "192.168.1.20", "a?b.JPG"));
}
