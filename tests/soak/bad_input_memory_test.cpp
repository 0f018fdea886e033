// Huge pictures against the running program: the headless host with its real
// FTP service and a real station, uploads by curl. A picture of any size costs
// the program a bounded amount of memory, whether it is forwarded at once or
// waits for a station that is away. Memory is the host's peak resident size
// (VmHWM), measured against its peak once it is started and idle.
#include <fcntl.h>
#include <unistd.h>

#include <fstream>

#include "soak_rig.hpp"
#include "support/eventually.hpp"

using namespace norvelle::test;
using namespace norvelle::test::soak;

namespace {

// What a picture may cost the host over its idle peak: a few chunks of reading
// and sending, the picture's head and its thumbnail, never the file.
constexpr double kMostOverIdleMib = 128;

// A real camera JPEG (upright, large enough to be forwarded) followed by zeros
// up to `size`: written sparse, so the test's own disk and memory stay small.
fs::path huge_jpeg(const fs::path& dir, const std::string& name, std::uint64_t size) {
    const fs::path sample = samples() / "jpeg" / "fullsize" / "exif_sony-alpha-6000.jpg";
    if (!fs::exists(sample)) ADD_FAILURE() << "the samples are missing: " << sample;
    fs::create_directories(dir);
    const fs::path out = dir / name;
    fs::copy_file(sample, out, fs::copy_options::overwrite_existing);
    fs::resize_file(out, size);
    return out;
}

// Whether two files hold the same bytes, compared a chunk at a time.
bool same_bytes(const fs::path& a, const fs::path& b) {
    std::error_code ec;
    if (fs::file_size(a, ec) != fs::file_size(b, ec) || ec) return false;
    std::ifstream fa(a, std::ios::binary), fb(b, std::ios::binary);
    std::vector<char> ca(1 << 20), cb(1 << 20);
    while (fa && fb) {
        fa.read(ca.data(), static_cast<std::streamsize>(ca.size()));
        fb.read(cb.data(), static_cast<std::streamsize>(cb.size()));
        if (fa.gcount() != fb.gcount() || !std::equal(ca.begin(), ca.begin() + fa.gcount(), cb.begin()))
            return false;
    }
    return fa.eof() && fb.eof();
}

std::size_t count_status(Rig& rig, const std::string& source, const std::string& status) {
    std::size_t n = 0;
    for (const auto& e : rig.events("forward-log-added"))
        if (e.value("source_filename", "") == source && e.value("status", "") == status) ++n;
    return n;
}

}  // namespace

TEST(BadInputMemory, AGigabyteJpegIsStreamedToTheStationWholeWithBoundedMemory) {
    TempDir dir;
    Rig rig(dir.path());
    rig.configure_and_start();
    const double idle = rig.peak_rss_mib();

    const std::uint64_t size = std::uint64_t(1) << 30;
    const fs::path jpeg = huge_jpeg(dir.path() / "camera", "HUGE_0001.JPG", size);
    auto sent = upload(true, rig.port(), {jpeg});
    ASSERT_EQ(sent.exit_code, 0) << sent.output;

    ASSERT_TRUE(eventually([&] { return !rig.forward_outcomes()["HUGE_0001.JPG"].empty(); },
                           std::chrono::minutes(10)))
        << "the picture never reached an outcome of forwarding";
    const auto outcome = rig.forward_outcomes()["HUGE_0001.JPG"];
    EXPECT_EQ(outcome.front().value("status", ""), "completed") << json(outcome).dump();
    EXPECT_TRUE(same_bytes(jpeg, rig.station_dir() / "HUGE_0001.jpg"))
        << "the station does not hold the upload byte for byte";

    const double peak = rig.peak_rss_mib();
    std::printf("[memory] 1 GiB JPEG forwarded: peak %.0f MiB, idle %.0f MiB, +%.0f MiB\n", peak, idle,
                peak - idle);
    EXPECT_LT(peak - idle, kMostOverIdleMib);
}

TEST(BadInputMemory, LargeUploadsWaitingForAStationThatIsAwayHoldLittleMemory) {
    TempDir dir;
    Rig rig(dir.path(), false);
    rig.configure_and_start(free_port());  // nobody listens there
    const double idle = rig.peak_rss_mib();

    std::vector<fs::path> files;
    for (int i = 1; i <= 3; ++i)
        files.push_back(huge_jpeg(dir.path() / "camera", "LARGE_000" + std::to_string(i) + ".JPG",
                                  std::uint64_t(300) << 20));
    auto sent = upload(true, rig.port(), files);
    ASSERT_EQ(sent.exit_code, 0) << sent.output;

    // Every one is on its way (its thumbnail is made once it is handed to the
    // forward queue), and the station's absence has been met.
    ASSERT_TRUE(eventually([&] { return rig.events("thumbnail-ready").size() >= files.size(); },
                           std::chrono::minutes(10)))
        << "not every upload was handed to forwarding";
    ASSERT_TRUE(eventually([&] { return count_status(rig, "LARGE_0001.JPG", "retrying") >= 1; },
                           std::chrono::minutes(2)))
        << "the first upload was never tried";

    const double peak = rig.peak_rss_mib();
    std::printf("[memory] 3 x 300 MiB waiting for the station: peak %.0f MiB, idle %.0f MiB, +%.0f MiB\n",
                peak, idle, peak - idle);
    EXPECT_LT(peak - idle, kMostOverIdleMib);
}
