// Pictures whose decoding would cost without bound, sent by a camera to the
// real headless host with forwarding on: a progressive JPEG of 3,000 scans
// (each a pass over 2.25 million blocks) and a 400-byte JPEG whose header
// claims 23000x23000 pixels, both sideways so that the turn would decode
// them. Each is refused from its markers, shown once as an error and not
// tried again, costs neither CPU nor memory to speak of, never reaches the
// station, and the camera's next picture goes the whole way. Prints the
// host's CPU time and peak memory around each.
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <sstream>

#include "soak_rig.hpp"
#include "support/eventually.hpp"

using namespace norvelle::test;
using namespace norvelle::test::soak;

namespace {

std::string be16(std::size_t v) {
    return {static_cast<char>(v >> 8 & 0xFF), static_cast<char>(v & 0xFF)};
}

std::string segment(std::uint8_t code, const std::string& payload) {
    return std::string{'\xFF', static_cast<char>(code)} + be16(payload.size() + 2) + payload;
}

// EXIF with only its orientation, big-endian.
std::string orientation_app1(int orientation) {
    const std::string tiff = std::string("MM\0*\0\0\0\x08", 8) + be16(1) + be16(0x0112) + be16(3) +
                             std::string("\0\0\0\x01", 4) + be16(static_cast<std::size_t>(orientation)) +
                             std::string(2, '\0') + std::string(4, '\0');
    return segment(0xE1, std::string("Exif\0\0", 6) + tiff);
}

// A grey frame of one component, none subsampled, quantisation table 0.
std::string grey_frame(std::uint8_t code, std::size_t width, std::size_t height) {
    return segment(code, std::string(1, 8) + be16(height) + be16(width) + std::string("\x01\x01\x11\x00", 4));
}

// A Huffman table of one symbol, coded as the one-bit code 0.
std::string one_symbol_table(std::uint8_t class_and_id, std::uint8_t symbol) {
    std::string bits(16, '\0');
    bits[0] = 1;
    return std::string(1, static_cast<char>(class_and_id)) + bits + std::string(1, static_cast<char>(symbol));
}

// Entropy-coded bits, most significant first, 0xFF followed by a stuffed 0.
class Bits {
  public:
    void put(std::uint32_t value, int count) {
        for (int i = count - 1; i >= 0; --i) {
            byte_ = static_cast<std::uint8_t>(byte_ << 1 | (value >> i & 1));
            if (++used_ == 8) flush();
        }
    }
    std::string finish() {
        while (used_ != 0) put(1, 1);  // padded with ones
        return std::move(out_);
    }

  private:
    void flush() {
        out_.push_back(static_cast<char>(byte_));
        if (byte_ == 0xFF) out_.push_back('\0');
        byte_ = 0;
        used_ = 0;
    }
    std::string out_;
    std::uint8_t byte_ = 0;
    int used_ = 0;
};

// 12000x12000 grey, progressive: the DC scan, then the same AC scan again and
// again, each ending all 2.25 million blocks at once with runs of
// end-of-block codes (EOB14: 16384 blocks and 14 bits more). About 700 KB.
std::string many_scans_jpeg(int scans, int orientation) {
    constexpr std::size_t kSide = 12000;
    constexpr std::uint64_t kBlocks = (kSide / 8) * (kSide / 8);
    std::string out = std::string("\xFF\xD8", 2) + orientation_app1(orientation) +
                      segment(0xDB, std::string(1, '\0') + std::string(64, '\x01')) +
                      grey_frame(0xC2, kSide, kSide) +
                      segment(0xC4, one_symbol_table(0x00, 0x00) + one_symbol_table(0x10, 0xE0));
    Bits dc;
    for (std::uint64_t b = 0; b < kBlocks; ++b) dc.put(0, 1);  // a difference of 0
    out += segment(0xDA, std::string("\x01\x01\x00\x00\x00\x00", 6)) + dc.finish();
    Bits ac;
    for (std::uint64_t left = kBlocks; left > 0;) {
        const std::uint64_t run = std::min<std::uint64_t>(left, 32767);
        ac.put(0, 1);
        ac.put(static_cast<std::uint32_t>(run - 16384), 14);
        left -= run;
    }
    const std::string ac_scan = segment(0xDA, std::string("\x01\x01\x00\x01\x3F\x00", 6)) + ac.finish();
    for (int s = 1; s < scans; ++s) out += ac_scan;
    return out + "\xFF\xD9";
}

// A baseline grey picture whose header says 23000x23000 and whose data ends
// after a few blocks: libjpeg makes up the rest of the picture.
std::string huge_header_jpeg(int orientation) {
    return std::string("\xFF\xD8", 2) + orientation_app1(orientation) +
           segment(0xDB, std::string(1, '\0') + std::string(64, '\x01')) + grey_frame(0xC0, 23000, 23000) +
           segment(0xC4, one_symbol_table(0x00, 0x00) + one_symbol_table(0x10, 0x00)) +
           segment(0xDA, std::string("\x01\x01\x00\x00\x3F\x00", 6)) + std::string(16, '\0') + "\xFF\xD9";
}

// CPU seconds the process has used, user and system.
double cpu_seconds(int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::string field;
    unsigned long long user = 0, system = 0;
    for (int i = 3; fields >> field; ++i) {
        if (i == 14) user = std::stoull(field);
        if (i == 15) {
            system = std::stoull(field);
            break;
        }
    }
    return static_cast<double>(user + system) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

class BadInputPictures : public ::testing::Test {
  protected:
    void SetUp() override {
        rig = std::make_unique<Rig>(dir.path());
        rig->configure_and_start();
        fs::create_directories(dir.path() / "camera");
    }

    fs::path write(const std::string& name, const std::string& bytes) {
        const fs::path file = dir.path() / "camera" / name;
        write_file(file, bytes);
        return file;
    }
    // A camera's picture; bytes after its end marker make each one distinct.
    fs::path camera_picture(const std::string& name) {
        if (base_.empty()) {
            const fs::path made_at = dir.path() / "base.jpg";
            auto made = run_process({"convert", "-size", "1600x1200", "gradient:teal-orange", "-quality",
                                     "85", made_at.string()});
            EXPECT_EQ(made.exit_code, 0) << made.output;
            base_ = read_file(made_at);
        }
        return write(name, base_ + name);
    }
    void send(const std::vector<fs::path>& files) {
        auto run = upload(false, rig->port(), files);
        EXPECT_EQ(run.exit_code, 0) << run.output;
    }
    std::vector<json> outcomes_of(const std::string& name) {
        const auto all = rig->forward_outcomes();
        const auto it = all.find(name);
        return it == all.end() ? std::vector<json>{} : it->second;
    }
    bool completed(const std::string& name) {
        for (const auto& e : outcomes_of(name))
            if (e.value("status", "") == "completed") return true;
        return false;
    }
    // The lines the host logs for each attempt at the file that failed.
    std::size_t attempts_logged(const std::string& name) {
        const std::string log = rig->host().stderr_text();
        const std::string path = (rig->dest() / name).string();
        std::size_t n = 0;
        for (std::size_t at = log.find(path); at != std::string::npos; at = log.find(path, at + 1)) {
            const std::size_t line = log.rfind('\n', at) + 1;
            const std::string_view head(log.data() + line, at - line);
            n += head.find("ファイル確定待機") != std::string_view::npos ||
                 head.find("同じ内容では再試行しません") != std::string_view::npos;
        }
        return n;
    }
    void expect_refused_once(const std::string& name, const std::string& reason) {
        const auto outcomes = outcomes_of(name);
        ASSERT_EQ(outcomes.size(), 1u) << json(outcomes).dump();
        EXPECT_EQ(outcomes[0].value("status", ""), "error") << outcomes[0].dump();
        const json& message = outcomes[0]["message"];
        EXPECT_TRUE(message.is_string() && message.get<std::string>().find(reason) != std::string::npos)
            << outcomes[0].dump();
        EXPECT_EQ(attempts_logged(name), 1u);
        EXPECT_FALSE(fs::exists(rig->station_dir() / (fs::path(name).stem().string() + ".jpg")));
    }

    TempDir dir;
    std::unique_ptr<Rig> rig;

  private:
    std::string base_;
};

}  // namespace

TEST_F(BadInputPictures, AJpegOfThousandsOfScansIsRefusedOnceAndTheNextPictureGoesThrough) {
    const fs::path hostile = write("A_SCANS.JPG", many_scans_jpeg(3000, 6));
    const fs::path next = camera_picture("IMG_0002.JPG");
    const double cpu_idle = cpu_seconds(rig->host().pid());
    send({hostile, next});
    ASSERT_TRUE(
        eventually([&] { return !outcomes_of("A_SCANS.JPG").empty() && completed("IMG_0002.JPG"); }, 5min));
    const double cpu_refused = cpu_seconds(rig->host().pid());
    // The camera goes on, one picture after another, each waited for at the
    // station, for longer than a retry's first pauses and the rescan of
    // unfinished files (5 s) take: an attempt made meanwhile would be logged,
    // and would hold up the picture behind it.
    const auto refused_at = std::chrono::steady_clock::now();
    int sent_after = 0;
    while (std::chrono::steady_clock::now() - refused_at < 6s) {
        char name[32];
        std::snprintf(name, sizeof name, "IMG_%04d.JPG", 3 + sent_after++);
        const fs::path later = camera_picture(name);
        send({later});
        ASSERT_TRUE(eventually([&] { return completed(name); }, 2min)) << name;
        EXPECT_EQ(read_file(rig->station_dir() / (fs::path(name).stem().string() + ".jpg")),
                  read_file(later));
    }
    const double cpu_end = cpu_seconds(rig->host().pid());

    expect_refused_once("A_SCANS.JPG", "JPEGのスキャン数が多すぎます（3000、上限 100）");
    EXPECT_EQ(read_file(rig->station_dir() / "IMG_0002.jpg"), read_file(next));
    std::printf(
        "3000-scan progressive JPEG (%ju bytes): host CPU %.2f s until it was refused and the next "
        "picture forwarded, %.2f s for the %d pictures after it; attempts logged %zu\n",
        static_cast<std::uintmax_t>(fs::file_size(hostile)), cpu_refused - cpu_idle, cpu_end - cpu_refused,
        sent_after, attempts_logged("A_SCANS.JPG"));
}

TEST_F(BadInputPictures, AHeaderClaiming23000By23000CostsNoMemoryAndIsNotForwarded) {
    const fs::path hostile = write("A_HUGE.JPG", huge_header_jpeg(6));
    ASSERT_LT(fs::file_size(hostile), 400u);
    const double idle_mib = rig->peak_rss_mib();
    const double cpu_idle = cpu_seconds(rig->host().pid());
    send({hostile});
    ASSERT_TRUE(eventually([&] { return !outcomes_of("A_HUGE.JPG").empty(); }, 5min));
    const double peak_mib = rig->peak_rss_mib();
    const double cpu_refused = cpu_seconds(rig->host().pid());
    const fs::path next = camera_picture("IMG_0002.JPG");
    send({next});
    ASSERT_TRUE(eventually([&] { return completed("IMG_0002.JPG"); }, 2min));

    expect_refused_once("A_HUGE.JPG", "JPEGが大きすぎます（23000x23000、上限 160000000 画素）");
    EXPECT_LT(peak_mib - idle_mib, 64.0) << "peak resident memory grew from " << idle_mib << " MiB";
    EXPECT_EQ(read_file(rig->station_dir() / "IMG_0002.jpg"), read_file(next));
    std::printf(
        "%ju-byte JPEG claiming 23000x23000, turned: host peak memory %.1f MiB idle, %.1f MiB once it "
        "was refused (+%.1f MiB); host CPU %.2f s\n",
        static_cast<std::uintmax_t>(fs::file_size(hostile)), idle_mib, peak_mib, peak_mib - idle_mib,
        cpu_refused - cpu_idle);
}
