// Faults: the station goes away and comes back, cuts uploads at random, or
// runs out of disk; the destination disk fills; the history's folder turns
// read-only for a while. After each: every picture is kept, each is forwarded
// once (numbered or partial leftovers of cut uploads aside), no history or
// settings file is torn, and the program recovers without help beyond the
// user's "retry now". Prints each fault with its counts.
#include <sys/mount.h>
#include <unistd.h>

#include "history/transfer_history.hpp"
#include "soak_rig.hpp"

using namespace norvelle::test;
using namespace norvelle::test::soak;

namespace {

// A small tmpfs of our own, so a disk can fill (and turn read-only) on demand.
class SmallDisk {
  public:
    SmallDisk(const fs::path& at, const std::string& size) : at_(at) {
        fs::create_directories(at);
        mounted_ = ::mount("tmpfs", at.c_str(), "tmpfs", 0, ("size=" + size + ",mode=0755").c_str()) == 0;
    }
    ~SmallDisk() {
        if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
    }
    bool mounted() const { return mounted_; }
    bool remount(const std::string& options) {
        return ::mount("tmpfs", at_.c_str(), "tmpfs", MS_REMOUNT | (options == "ro" ? MS_RDONLY : 0),
                       options == "ro" ? nullptr : options.c_str()) == 0;
    }

  private:
    fs::path at_;
    bool mounted_ = false;
};

class Faults : public ::testing::Test {
  protected:
    void SetUp() override {
        // Distinct pictures (a different tail after the end marker each), so a
        // second complete copy at the station is seen by its bytes.
        auto made = run_process({"convert", "-size", "1600x1200", "gradient:navy-gold", "-quality", "85",
                                 (dir / "base.jpg").string()});
        ASSERT_EQ(made.exit_code, 0) << made.output;
        base_ = read_file(dir / "base.jpg");
        fs::create_directories(dir / "camera");
    }

    std::vector<fs::path> pictures(int from, int to, std::size_t padding = 150'000) {
        std::vector<fs::path> out;
        for (int i = from; i < to; ++i) {
            char name[32];
            std::snprintf(name, sizeof name, "IMG_%04d.JPG", i);
            write_file(dir / "camera" / name,
                       base_ + "picture " + std::to_string(i) + std::string(padding, 'x'));
            out.push_back(dir / "camera" / name);
        }
        return out;
    }

    ProcessResult camera(const std::vector<fs::path>& files) { return upload(false, rig->port(), files); }

    // The files of an upload run that the camera was told failed.
    static std::vector<fs::path> refused_in(const ProcessResult& run, const std::vector<fs::path>& files) {
        std::vector<fs::path> refused;
        for (const auto& f : files)
            if (run.output.find("stor:" + f.string() + ":" + f.filename().string() + " ERROR") !=
                std::string::npos)
                refused.push_back(f);
        return refused;
    }

    // Receive-log entries of pictures; a camera's problems are entries of their own.
    std::size_t receive_entries() {
        std::size_t n = 0;
        for (const auto& e : rig->events("transfer-log-added")) n += e.value("status", "") != "problem";
        return n;
    }

    // Calls "retry now" until every upload has its completed forward, as a user would.
    bool settle_with_retries(std::size_t n, std::chrono::seconds timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            if (completed().size() >= n && receive_entries() >= n) return true;
            rig->host().call("retry_forward_now");
            std::this_thread::sleep_for(500ms);
        }
        std::printf("not settled; forward entries so far:\n");
        for (const auto& e : rig->events("forward-log-added")) std::printf("  %s\n", e.dump().c_str());
        return false;
    }

    std::map<std::string, int> completed() {
        std::map<std::string, int> done;
        for (const auto& e : rig->events("forward-log-added"))
            if (e.value("status", "") == "completed") ++done[e.value("source_filename", "")];
        return done;
    }

    // Every upload kept and logged once, forwarded once, and no torn files.
    void expect_recovered(const char* fault, const std::vector<fs::path>& uploaded) {
        std::map<std::string, int> received;
        // A camera's problems (the disk full, the history unwritable) are
        // entries of their own, told apart by their status.
        for (const auto& e : rig->events("transfer-log-added"))
            if (e.value("status", "") != "problem") ++received[e.value("filename", "")];
        const auto done = completed();
        // A complete copy has the bytes of a completed job's file; anything
        // else at the station is a leftover of a cut upload.
        std::set<std::string> sent;
        for (const auto& e : rig->events("forward-log-added"))
            if (e.value("status", "") == "completed") sent.insert(e.value("dest_filename", ""));
        std::map<std::string, int> copies;  // bytes -> files holding them
        std::size_t leftovers = 0;
        std::vector<std::pair<fs::path, std::string>> others;
        for (const auto& e : fs::directory_iterator(rig->station_dir())) {
            if (!e.is_regular_file()) continue;
            if (sent.count(e.path().filename().string()))
                ++copies[read_file(e.path())];
            else
                others.emplace_back(e.path(), read_file(e.path()));
        }
        for (const auto& [path, bytes] : others) {
            if (copies.count(bytes))
                ADD_FAILURE() << fault << ": a second complete copy " << path;
            else
                ++leftovers;
        }
        for (const auto& [bytes, n] : copies)
            EXPECT_EQ(n, 1) << fault << ": one picture sent complete " << n << " times";
        for (const auto& f : uploaded) {
            const std::string name = f.filename().string();
            EXPECT_EQ(read_file(rig->dest() / name), read_file(f))
                << fault << ": " << name << " not kept whole";
            EXPECT_EQ(received[name], 1) << fault << ": receive entries of " << name;
            auto d = done.find(name);
            EXPECT_TRUE(d != done.end() && d->second == 1)
                << fault << ": " << name << " completed " << (d == done.end() ? 0 : d->second) << " times";
        }
        auto parsed = norvelle::TransferHistory::read_records(rig->data_dir());
        EXPECT_TRUE(parsed) << fault << ": history torn: " << (parsed ? "" : parsed.error().message);
        EXPECT_FALSE(json::parse(read_file(rig->data_dir() / "settings.json"), nullptr, false).is_discarded())
            << fault << ": settings torn";
        std::size_t retries = 0;
        for (const auto& e : rig->events("forward-log-added"))
            if (e.value("status", "") != "completed" && e.value("status", "") != "sending") ++retries;
        std::printf(
            "[faults] %-40s uploads %3zu  kept %3zu  forwarded once %3zu  retry/error entries %3zu  "
            "partial leftovers at station %zu\n",
            fault, uploaded.size(), received.size(), done.size(), retries, leftovers);
    }

    TempDir dir;
    std::unique_ptr<Rig> rig;
    std::string base_;
};

#define NEED_ROOT_FOR_MOUNTS() \
    if (::geteuid() != 0) GTEST_SKIP() << "mounting a small disk needs root"

}  // namespace

TEST_F(Faults, StationGoesAwayMidRunAndComesBack) {
    rig = std::make_unique<Rig>(dir.path());
    rig->configure_and_start();
    const unsigned short station_port = rig->station().port();
    auto first = pictures(0, 8);
    ASSERT_EQ(camera(first).exit_code, 0);
    ASSERT_TRUE(settle_with_retries(4, 60s));
    rig->stop_station();
    auto second = pictures(8, 16);
    ASSERT_EQ(camera(second).exit_code, 0);
    std::this_thread::sleep_for(3s);
    rig->start_station(station_port);
    first.insert(first.end(), second.begin(), second.end());
    EXPECT_TRUE(settle_with_retries(first.size(), 180s));
    expect_recovered("station away and back", first);
}

TEST_F(Faults, StationCutsUploadsAtRandom) {
    rig = std::make_unique<Rig>(dir.path(), false);
    rig->start_station(0, 0.35);
    rig->configure_and_start();
    auto files = pictures(0, long_form() ? 200 : 16);
    ASSERT_EQ(camera(files).exit_code, 0);
    EXPECT_TRUE(settle_with_retries(files.size(), 300s));
    expect_recovered("station cuts 35% of uploads", files);
}

TEST_F(Faults, StationDiskFillsThenHasRoomAgain) {
    NEED_ROOT_FOR_MOUNTS();
    SmallDisk disk(dir / "station", "600k");
    ASSERT_TRUE(disk.mounted());
    rig = std::make_unique<Rig>(dir.path());
    rig->configure_and_start();
    auto files = pictures(0, 10);
    ASSERT_EQ(camera(files).exit_code, 0);
    // Wait until the full disk has refused something.
    auto refused = [&] {
        for (const auto& e : rig->events("forward-log-added"))
            if (e.value("status", "") != "completed" && e.value("status", "") != "sending") return true;
        return false;
    };
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (!refused() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(200ms);
    EXPECT_TRUE(refused()) << "the station's small disk never filled";
    ASSERT_TRUE(disk.remount("size=64m"));
    EXPECT_TRUE(settle_with_retries(files.size(), 180s));
    expect_recovered("station disk full, then room again", files);
}

TEST_F(Faults, DestinationDiskFillsThenHasRoomAgain) {
    NEED_ROOT_FOR_MOUNTS();
    SmallDisk disk(dir / "home" / "Pictures", "700k");
    ASSERT_TRUE(disk.mounted());
    rig = std::make_unique<Rig>(dir.path());
    rig->configure_and_start();
    auto files = pictures(0, 8);
    auto first = camera(files);
    // The camera sends again what was refused, as cameras do.
    const auto again = refused_in(first, files);
    EXPECT_FALSE(again.empty()) << "the small disk never filled: " << first.output;
    ASSERT_TRUE(disk.remount("size=64m"));
    auto second = camera(again);
    EXPECT_EQ(second.output.find("ERROR"), std::string::npos) << second.output;
    EXPECT_TRUE(settle_with_retries(files.size(), 180s));
    std::printf("[faults] destination disk full: %zu of %zu uploads refused, then sent again\n", again.size(),
                files.size());
    expect_recovered("destination disk full, then room again", files);
}

// The history cannot be written for a while: its disk is full. (A read-only
// remount is no way to get there: Linux refuses it while the database is open
// for writing.)
TEST_F(Faults, HistoryDiskFullForAWhile) {
    NEED_ROOT_FOR_MOUNTS();
    SmallDisk disk(dir / "data", "64m");
    ASSERT_TRUE(disk.mounted());
    // The log file would take the last blocks first: it lives on another disk here.
    fs::create_directories(dir / "logs elsewhere");
    fs::create_directories(dir / "data" / "jp.quorlis.norvelle");
    fs::create_directory_symlink(dir / "logs elsewhere", dir / "data" / "jp.quorlis.norvelle" / "logs");
    rig = std::make_unique<Rig>(dir.path());
    rig->configure_and_start();
    auto files = pictures(0, 4);
    ASSERT_EQ(camera(files).exit_code, 0);
    ASSERT_TRUE(settle_with_retries(files.size(), 60s));

    // Every free block taken.
    const fs::path filler = dir / "data" / "filler";
    {
        std::ofstream out(filler, std::ios::binary);
        const std::string block(1 << 20, 'f');
        while (out.write(block.data(), static_cast<std::streamsize>(block.size()))) {
        }
    }
    auto during = pictures(4, 8, 600'000);
    auto while_full = camera(during);
    fs::remove(filler);
    // What the camera was told failed, it sends again once there is room.
    const auto again = refused_in(while_full, during);
    if (!again.empty()) camera(again);
    auto after = pictures(8, 12);
    ASSERT_EQ(camera(after).exit_code, 0);
    files.insert(files.end(), during.begin(), during.end());
    files.insert(files.end(), after.begin(), after.end());
    EXPECT_TRUE(settle_with_retries(files.size(), 120s));
    std::printf("[faults] history disk full: %zu of %zu uploads refused while full\n", again.size(),
                during.size());
    expect_recovered("history disk full for a while", files);
}
