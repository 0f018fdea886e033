// The whole road through the headless host: a camera uploads real camera files
// over FTP (or they land in the hot folder), the receive log announces them,
// and the viewer station (pyftpdlib) receives exactly the JPEG the preview
// extraction makes; the history keeps a restart from sending anything twice.
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <future>
#include <map>
#include <set>

#include "jpeg_extractor/extract_preview.hpp"
#include "jpeg_extractor/heif_support.hpp"
#include "jpeg_extractor/metadata/metadata.hpp"
#include "jpeg_extractor/support.hpp"
#include "jpeg_extractor/thumbnail.hpp"
#include "support/expect_ok.hpp"
#include "support/headless.hpp"
#include "support/history_records.hpp"
#include "support/process.hpp"
#include "support/samples.hpp"
#include "support/stations.hpp"
#include "support/temp_dir.hpp"

using namespace norvelle;
using namespace norvelle::test;
namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

namespace {

fs::path samples() {
    return samples_dir();
}

// Runs the extraction directly on the local file, so tests can compare the station's copy byte for
// byte. A failed extraction is recorded as a test failure and gives an empty string. The file must
// have an extension, because substr(1) throws on an empty one.
std::string expected_preview(const fs::path& file) {
    const std::string bytes = read_file(file);
    std::string ext = file.extension().string().substr(1);
    // Turns "CR3" into "cr3" for the extractor. The cast to unsigned char is needed because
    // tolower is undefined for negative char values.
    for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    auto preview = jpeg_extractor::extract_preview(
        std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()),
        ext);
    EXPECT_TRUE(preview) << file << ": " << (preview ? "" : preview.error().message);
    return preview ? std::string(preview->data.begin(), preview->data.end()) : std::string();
}

jpeg_test::Bytes from_base64(const std::string& text) {
    auto value = [](char c) -> int {
        if (c >= 'A' && c <= 'Z') return c - 'A';
        if (c >= 'a' && c <= 'z') return c - 'a' + 26;
        if (c >= '0' && c <= '9') return c - '0' + 52;
        return c == '+' ? 62 : c == '/' ? 63 : -1;
    };
    jpeg_test::Bytes out;
    std::uint32_t bits = 0;
    int count = 0;
    for (char c : text) {
        const int v = value(c);
        if (v < 0) break;  // the padding
        bits = (bits << 6) | static_cast<std::uint32_t>(v);
        count += 6;
        if (count >= 8) {
            count -= 8;
            out.push_back(static_cast<std::uint8_t>((bits >> count) & 0xFF));
        }
    }
    return out;
}

// Mean difference per sample of two pictures of one size.
long mean_difference(const jpeg_test::Picture& a, const jpeg_test::Picture& b) {
    long long sum = 0;
    for (std::size_t i = 0; i < a.pixels.size(); ++i) sum += std::abs(a.pixels[i] - b.pixels[i]);
    return static_cast<long>(sum / static_cast<long long>(std::max<std::size_t>(1, a.pixels.size())));
}

class WholeRoad : public ::testing::Test {
  protected:
    void SetUp() override {
        // A failed ASSERT in SetUp also skips the test body, so a missing sample folder gives this
        // one message instead of a string of later failures.
        ASSERT_TRUE(fs::is_directory(samples())) << "the camera samples are missing: " << samples();
        fs::create_directories(dir / "station");
        fs::create_directories(dest());
        // The station comes up before the host is configured, because its port goes into the
        // forward settings.
        station = std::make_unique<Station>(dir / "station");
        ASSERT_TRUE(station->ready());
        port = free_port();
        start_host();
        ok("set_port", {{"port", port}});
        ok("set_dest_folder", {{"folder", host_path(dest())}});
        ok("set_hot_folder", {{"folder", host_path(dir / "hot")}});
        forwarding(true);
    }

    void start_host() {
        host = std::make_unique<HeadlessHost>(HeadlessHost::Env{
            {"XDG_DATA_HOME", (dir / "data").string()}, {"HOME", (dir / "home").string()}, {"DISPLAY", ""}});
    }
    void forwarding(bool on) {
        ok("set_forward_settings",
           {{"ip", "127.0.0.1"}, {"port", station->port()}, {"username", ""}, {"enabled", on}});
    }
    fs::path dest() const { return dir / "home" / "Pictures"; }
    json history() const { return read_history(dir / "data" / "jp.quorlis.norvelle"); }
    json ok(const std::string& command, json args = json::object()) {
        return expect_ok(*host, command, std::move(args));
    }
    std::vector<json> events(const std::string& name) { return host->payloads(name); }
    // Waits until n events of that name have arrived.
    std::vector<json> wait_events(const std::string& name, std::size_t n,
                                  std::chrono::seconds timeout = 30s) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (events(name).size() < n && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(50ms);
        return events(name);
    }
    ProcessResult upload(const fs::path& local, const std::string& remote) {
        return run_process({"curl", "-sS", "--ftp-create-dirs", "-T", local.string(),
                            "ftp://127.0.0.1:" + std::to_string(port) + "/" + remote});
    }
    // A second camera beside curl: Python's ftplib (tests/support/camera.py).
    ProcessResult camera(const std::vector<std::string>& steps) {
        std::vector<std::string> argv = {"/usr/bin/python3", (support_dir() / "camera.py").string(),
                                         "127.0.0.1",        std::to_string(port),
                                         "camera",           "camera"};
        argv.insert(argv.end(), steps.begin(), steps.end());
        return run_process(argv);
    }
    // Every name in the destination folder, hidden ones included.
    std::vector<std::string> dest_files() {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(dest())) names.push_back(e.path().filename());
        std::sort(names.begin(), names.end());
        return names;
    }
    std::multiset<std::string> received_names() {
        std::multiset<std::string> names;
        for (const auto& e : events("transfer-log-added")) names.insert(e["filename"].get<std::string>());
        return names;
    }
    std::vector<std::string> station_files() {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(dir / "station")) names.push_back(e.path().filename());
        std::sort(names.begin(), names.end());
        return names;
    }

    // Members are destroyed in reverse order: the host first, then the station, and last the
    // folder both of them use.
    TempDir dir;
    std::unique_ptr<Station> station;
    std::unique_ptr<HeadlessHost> host;
    unsigned short port = 0;
};

}  // namespace

// The first half follows one raw file to the station; the second half restarts the host on the
// same data and expects silence.
TEST_F(WholeRoad, RawUploadReachesTheStationOnceAcrossARestart) {
    const fs::path cr3 = samples() / "raw/cr3/exiv2_Canon-R6-pruned.CR3";
    ok("start_server");
    ASSERT_EQ(upload(cr3, "DCIM/IMG_0001.CR3").exit_code, 0);
    auto received = wait_events("transfer-log-added", 1);
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0]["filename"], "IMG_0001.CR3");
    EXPECT_EQ(received[0]["size_bytes"], fs::file_size(cr3));
    EXPECT_EQ(received[0]["status"], "completed");
    auto forwarded = wait_events("forward-log-added", 1);
    ASSERT_EQ(forwarded.size(), 1u);
    EXPECT_EQ(forwarded[0]["status"], "completed") << forwarded[0].dump();
    // The station gets a JPEG, so the name takes the ending .jpg, and the camera's DCIM folder is
    // not carried over.
    EXPECT_EQ(forwarded[0]["dest_filename"], "IMG_0001.jpg");
    EXPECT_EQ(read_file(dir / "station" / "IMG_0001.jpg"), expected_preview(cr3));
    // This mark is what the second half depends on: the restarted host finds the picture still in
    // the folder and must know that it is finished.
    EXPECT_EQ(history()[host_path(dest() / "DCIM" / "IMG_0001.CR3")]["processed"], true);

    ok("stop_server");
    // Closing its input makes the host end by itself. Waiting for exit code 0 ensures it has left
    // the data folder before the next one starts.
    host->close_input();
    EXPECT_EQ(host->wait_exit(), 0);
    start_host();
    ok("start_server");
    std::this_thread::sleep_for(2s);  // the first tick rescans at once
    // The new host's event list started empty, so an entry here would mean the old picture was
    // announced or sent a second time.
    EXPECT_TRUE(events("transfer-log-added").empty());
    EXPECT_TRUE(events("forward-log-added").empty());
    EXPECT_EQ(station_files(), (std::vector<std::string>{"IMG_0001.jpg"}));
    ok("stop_server");
}

TEST_F(WholeRoad, ConstructedNefIsTurnedUprightOnTheWay) {
    namespace jt = jpeg_test;
    using jt::operator+;
    // A NEF as a camera writes one: a TIFF with the camera's tags, taken with
    // the camera turned (orientation 6), and a full-size preview inside.
    const auto picture = jt::make_picture(1600, 1200, 3, [](int x, int y, std::uint8_t* px) {
        // The colours run from left to right and from top to bottom, so the picture is not
        // symmetric. The highest values stay inside a byte: 1599 * 255 / 1600 gives 254.
        px[0] = static_cast<std::uint8_t>(x * 255 / 1600);
        px[1] = static_cast<std::uint8_t>(y * 255 / 1200);
        px[2] = x < 800 ? 40 : 200;
    });
    jt::TiffSpec tags;
    // 0x0112 is the orientation tag, and its value 6 asks for a quarter turn clockwise when the
    // picture is shown.
    tags.ifd0 = {jt::ascii(0x010F, "NIKON CORPORATION"), jt::ascii(0x0110, "NIKON Z 6"),
                 jt::short_entry(0x0112, 6)};
    tags.exif = {jt::ascii(0x9003, "2026:12:14 10:00:00")};
    const fs::path nef = dir / "DSC_0001.NEF";
    // The JPEG is written straight after the TIFF block, stored lying down as 1600 x 1200.
    jt::write_file(nef, jt::build_tiff(tags) + jt::encode_jpeg(picture, 90));

    ok("start_server");
    ASSERT_EQ(upload(nef, "DSC_0001.NEF").exit_code, 0);
    auto forwarded = wait_events("forward-log-added", 1);
    ASSERT_EQ(forwarded.size(), 1u);
    EXPECT_EQ(forwarded[0]["status"], "completed") << forwarded[0].dump();
    const std::string sent = read_file(dir / "station" / "DSC_0001.jpg");
    // Matching the extraction alone would also pass if both sides forgot the turn. The decoded
    // size settles it: 1600 x 1200 has to arrive as 1200 x 1600.
    EXPECT_EQ(sent, expected_preview(nef));
    const auto upright = jt::decode_jpeg(jt::Bytes(sent.begin(), sent.end()));
    EXPECT_EQ(upright.width, 1200);
    EXPECT_EQ(upright.height, 1600);
    ok("stop_server");
}

// A HEIF as a camera held upright writes one: the picture stored sideways
// (1600x1200, so that the upright one is large enough to forward), an irot
// that turns it a quarter clockwise, and an Exif orientation 6 that says the
// same and must not turn it a second time. The station gets one upright JPEG
// under the .jpg name, the log one entry with an upright thumbnail.
TEST_F(WholeRoad, HeifUploadReachesTheStationAsOneUprightJpeg) {
    namespace jt = jpeg_test;
    using Colour = std::array<int, 3>;
    constexpr Colour red{220, 30, 30}, green{30, 200, 40}, blue{40, 40, 220}, white{235, 235, 235};
    const auto stored = jt::make_picture(1600, 1200, 3, [&](int x, int y, std::uint8_t* px) {
        const Colour& c = y < 600 ? (x < 800 ? red : green) : (x < 800 ? blue : white);
        for (int i = 0; i < 3; ++i) px[i] = static_cast<std::uint8_t>(c[i]);
    });
    jt::TiffSpec tags;
    tags.ifd0 = {jt::ascii(0x010F, "FUJIFILM"), jt::ascii(0x0110, "X-H2"), jt::short_entry(0x0112, 6)};
    tags.exif = {jt::ascii(0x9003, "2026:12:14 10:00:00")};
    const fs::path source = dir / "stored.jpg";
    jt::write_file(source,
                   jt::insert_after_soi(jt::encode_jpeg(stored, 95), jt::exif_app1(jt::build_tiff(tags))));
    const jt::Bytes plain = jt::heif_encode(source, "", "stored");
    ASSERT_FALSE(plain.empty());
    const auto turned = jt::with_transforms(plain, 6);
    ASSERT_TRUE(turned.has_value()) << "heif-enc's boxes are not laid out as with_transforms expects";
    const fs::path heif = dir / "DSCF0001.HIF";
    jt::write_file(heif, *turned);

    // Turned a quarter clockwise: blue and red on top, white and green below.
    struct Quadrant {
        const char* name;
        double x, y;
        Colour colour;
    };
    constexpr Quadrant upright[] = {{"top left", 0.25, 0.25, blue},
                                    {"top right", 0.75, 0.25, red},
                                    {"bottom left", 0.25, 0.75, white},
                                    {"bottom right", 0.75, 0.75, green}};
    auto expect_upright = [&](const jt::Picture& p, const char* what) {
        for (const auto& q : upright) {
            const std::uint8_t* px = p.at(static_cast<int>(p.width * q.x), static_cast<int>(p.height * q.y));
            for (int i = 0; i < 3; ++i)
                EXPECT_NEAR(px[i], q.colour[i], 40) << what << ", " << q.name << ", channel " << i;
        }
    };

    ok("start_server");
    ASSERT_EQ(upload(heif, "DCIM/DSCF0001.HIF").exit_code, 0);
    auto forwarded = wait_events("forward-log-added", 1);
    ASSERT_EQ(forwarded.size(), 1u);
    EXPECT_EQ(forwarded[0]["status"], "completed") << forwarded[0].dump();
    EXPECT_EQ(forwarded[0]["source_filename"], "DSCF0001.HIF");
    EXPECT_EQ(forwarded[0]["dest_filename"], "DSCF0001.jpg");
    const auto received = events("transfer-log-added");
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0]["filename"], "DSCF0001.HIF");
    EXPECT_EQ(received[0]["size_bytes"], fs::file_size(heif));
    EXPECT_EQ(received[0]["status"], "completed");
    EXPECT_EQ(read_file(dest() / "DCIM" / "DSCF0001.HIF"), read_file(heif));
    EXPECT_EQ(history()[host_path(dest() / "DCIM" / "DSCF0001.HIF")]["processed"], true);

    EXPECT_EQ(station_files(), (std::vector<std::string>{"DSCF0001.jpg"}));
    const std::string sent = read_file(dir / "station" / "DSCF0001.jpg");
    const jt::Bytes sent_bytes(sent.begin(), sent.end());
    const auto picture = jt::decode_jpeg(sent_bytes);
    EXPECT_EQ(picture.width, 1200);
    EXPECT_EQ(picture.height, 1600);
    expect_upright(picture, "the station's JPEG");
    const auto exif = jpeg_extractor::metadata::read_shooting_exif(sent_bytes);
    EXPECT_EQ(exif.orientation, 1u);
    EXPECT_EQ(forwarded[0]["size_bytes"], sent.size());

    // The receive entry's thumbnail, made from the same picture, is upright too.
    ASSERT_TRUE(received[0]["thumbnail_id"].is_number_unsigned()) << received[0].dump();
    ASSERT_EQ(wait_events("thumbnail-ready", 1).size(), 1u);
    const json thumbnail = ok("get_thumbnail", {{"thumbnail_id", received[0]["thumbnail_id"]}});
    const auto small = jt::decode_jpeg(from_base64(thumbnail["jpeg_base64"].get<std::string>()));
    EXPECT_EQ(small.width, 120);
    EXPECT_EQ(small.height, 160);
    expect_upright(small, "the thumbnail");
    ok("stop_server");
}

// The receive entry and every forward entry of a picture name one thumbnail;
// it is announced once made, upright, and made with forwarding off too.
TEST_F(WholeRoad, EachPictureShowsOneUprightThumbnailInBothLogs) {
    const fs::path cr3 = samples() / "raw/cr3/exiv2_Canon-R6-pruned.CR3";
    // The Sony's own JPEG (6000x4000 with its 1616x1080 preview), as if the
    // camera had been held upright: orientation 6.
    const fs::path sideways = dir / "DSC00001.JPG";
    fs::copy_file(samples() / "jpeg/fullsize/exif_sony-alpha-6000.jpg", sideways);
    fs::permissions(sideways, fs::perms::owner_read | fs::perms::owner_write);
    const auto tagged = run_process(
        {"exiftool", "-q", "-overwrite_original", "-n", "-IFD0:Orientation=6", sideways.string()});
    ASSERT_EQ(tagged.exit_code, 0) << tagged.output;

    ok("start_server");
    ASSERT_EQ(upload(cr3, "IMG_0001.CR3").exit_code, 0);
    ASSERT_EQ(upload(sideways, "DSC00001.JPG").exit_code, 0);
    const auto ready = wait_events("thumbnail-ready", 2);
    const auto forwarded = wait_events("forward-log-added", 2);
    const auto received = events("transfer-log-added");
    ASSERT_EQ(received.size(), 2u);
    ASSERT_EQ(forwarded.size(), 2u);
    ASSERT_EQ(ready.size(), 2u);
    std::map<std::string, json> thumbnail_of;  // file name -> id
    for (const auto& r : received) {
        ASSERT_TRUE(r["thumbnail_id"].is_number_unsigned()) << r.dump();
        thumbnail_of[r["filename"]] = r["thumbnail_id"];
    }
    EXPECT_NE(thumbnail_of["IMG_0001.CR3"], thumbnail_of["DSC00001.JPG"]);
    for (const auto& f : forwarded) {
        EXPECT_EQ(f["status"], "completed") << f.dump();
        EXPECT_EQ(f["thumbnail_id"], thumbnail_of[f["source_filename"]]) << f.dump();
    }
    std::set<json> announced;
    for (const auto& r : ready) announced.insert(r["thumbnail_id"]);
    EXPECT_EQ(announced, (std::set<json>{thumbnail_of["IMG_0001.CR3"], thumbnail_of["DSC00001.JPG"]}));

    auto thumbnail = [&](const json& id) {
        const json got = ok("get_thumbnail", {{"thumbnail_id", id}});
        return jpeg_test::decode_jpeg(from_base64(got["jpeg_base64"].get<std::string>()));
    };
    const auto raw = thumbnail(thumbnail_of["IMG_0001.CR3"]);
    EXPECT_EQ(raw.width, 160);
    EXPECT_EQ(raw.height, 106);
    // Upright: the same picture as a thumbnail of what the station received.
    const auto upright = thumbnail(thumbnail_of["DSC00001.JPG"]);
    EXPECT_EQ(upright.width, 107);
    EXPECT_EQ(upright.height, 160);
    const std::string sent = read_file(dir / "station" / "DSC00001.jpg");
    auto from_sent = jpeg_extractor::thumbnail_of_jpeg(
        std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(sent.data()), sent.size()), 1);
    ASSERT_TRUE(from_sent.has_value());
    const auto expected = jpeg_test::decode_jpeg(from_sent->data);
    ASSERT_EQ(expected.width, upright.width);
    ASSERT_EQ(expected.height, upright.height);
    EXPECT_LT(mean_difference(expected, upright), 12);

    // The page opens a picture's folder by its thumbnail, never by a path;
    // this host has no file manager, and says where the folder is.
    const json folder = ok("open_picture_folder", {{"thumbnail_id", thumbnail_of["DSC00001.JPG"]}});
    EXPECT_EQ(folder["folder"], host_path(dest()));
    EXPECT_EQ(folder["opened"], false);
    EXPECT_EQ(host->call("open_picture_folder", {{"thumbnail_id", 987654}})["error"],
              "この写真はもう一覧にありません");

    // With forwarding off there is no preview, and still a thumbnail.
    forwarding(false);
    ASSERT_EQ(upload(samples() / "jpeg/gps/exiv2_FurnaceCreekInn.jpg", "c.jpg").exit_code, 0);
    const auto third = wait_events("thumbnail-ready", 3);
    ASSERT_EQ(third.size(), 3u);
    EXPECT_EQ(wait_events("transfer-log-added", 3).back()["thumbnail_id"], third.back()["thumbnail_id"]);
    EXPECT_EQ(thumbnail(third.back()["thumbnail_id"]).width, 160);  // 400x300
    ok("stop_server");
}

TEST_F(WholeRoad, ForwardingWaitsForTheStationAndRetryNowSkipsThePause) {
    const fs::path jpg = samples() / "jpeg/fullsize/exif_sony-alpha-6000.jpg";
    const unsigned short station_port = station->port();
    auto statuses = [&] {
        std::vector<std::string> out;
        for (const auto& e : events("forward-log-added")) out.push_back(e["status"]);
        return out;
    };
    station.reset();  // the station goes away, its port kept from the tests beside this one
    PortHold gone(station_port);
    ok("start_server");
    ASSERT_EQ(upload(jpg, "IMG_0010.JPG").exit_code, 0);
    ASSERT_EQ(wait_events("forward-log-added", 1).size(), 1u);
    // It comes back on the same port: the next attempt, 3 s after the first, finds it.
    gone.release();
    station = std::make_unique<Station>(dir / "station", "", "", station_port);
    ASSERT_TRUE(station->ready());
    ASSERT_EQ(wait_events("forward-log-added", 2).size(), 2u);
    EXPECT_EQ(statuses(), (std::vector<std::string>{"retrying", "completed"}));
    EXPECT_EQ(read_file(dir / "station" / "IMG_0010.jpg"), expected_preview(jpg));

    // Away again until the pause between attempts has grown to 12 s; once it
    // is back, "retry now" sends at once instead of after the pause.
    station.reset();
    ASSERT_EQ(upload(jpg, "IMG_0011.JPG").exit_code, 0);
    ASSERT_EQ(wait_events("forward-log-added", 5).size(), 5u);
    EXPECT_NE(std::string(events("forward-log-added")[4]["message"]).find("12 秒後に再送します（3回目）"),
              std::string::npos)
        << events("forward-log-added")[4].dump();
    station = std::make_unique<Station>(dir / "station", "", "", station_port);
    ASSERT_TRUE(station->ready());
    ok("retry_forward_now");
    ASSERT_EQ(wait_events("forward-log-added", 6, 9s).size(), 6u) << "not sent before the pause ended";
    EXPECT_EQ(statuses(), (std::vector<std::string>{"retrying", "completed", "retrying", "retrying",
                                                    "retrying", "completed"}));
    EXPECT_EQ(read_file(dir / "station" / "IMG_0011.jpg"), expected_preview(jpg));
    ok("stop_server");
}

TEST_F(WholeRoad, JapaneseFolderAndFileNamesGoTheWholeRoad) {
    const fs::path jpg = samples() / "jpeg/fullsize/exif_sony-alpha-6000.jpg";
    ok("start_server");
    // curl sends the name's UTF-8 bytes as they are.
    ASSERT_EQ(upload(jpg, "撮影/夕焼け.JPG").exit_code, 0);
    auto received = wait_events("transfer-log-added", 1);
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0]["filename"], "夕焼け.JPG");
    // The folder and the file are looked up under the same UTF-8 names on disk, so neither was
    // re-encoded or replaced on the way in.
    EXPECT_EQ(read_file(dest() / "撮影" / "夕焼け.JPG"), read_file(jpg));
    auto forwarded = wait_events("forward-log-added", 1);
    ASSERT_EQ(forwarded.size(), 1u);
    EXPECT_EQ(forwarded[0]["status"], "completed") << forwarded[0].dump();
    // Just the ending changes, from .JPG to .jpg; the Japanese part of the name reaches the
    // station intact, without its folder.
    EXPECT_EQ(read_file(dir / "station" / "夕焼け.jpg"), expected_preview(jpg));
    EXPECT_EQ(history()[host_path(dest() / "撮影" / "夕焼け.JPG")]["processed"], true);
    ok("stop_server");
}

TEST_F(WholeRoad, SameNameTwiceMakesTwoEntriesOnlyWhenTheContentChanged) {
    const fs::path first = samples() / "jpeg/fullsize/exif_sony-alpha-6000.jpg";
    const fs::path second = samples() / "jpeg/orientation/jpeg-exif_IMG_0001.JPG";
    ok("start_server");
    ASSERT_EQ(upload(first, "IMG_0002.JPG").exit_code, 0);
    ASSERT_EQ(wait_events("forward-log-added", 1).size(), 1u);
    ASSERT_EQ(upload(first, "IMG_0002.JPG").exit_code, 0);  // identical: nothing new
    // That nothing happens cannot be waited for as an event, so the test allows a fixed time
    // before it counts.
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(events("transfer-log-added").size(), 1u);
    ASSERT_EQ(upload(second, "IMG_0002.JPG").exit_code, 0);  // new content under the same name
    auto forwarded = wait_events("forward-log-added", 2);
    ASSERT_EQ(forwarded.size(), 2u);
    EXPECT_EQ(events("transfer-log-added").size(), 2u);
    const std::string expect_second = expected_preview(second);
    // The first picture is still at the station unchanged: new content under a used name must not
    // overwrite it.
    EXPECT_EQ(read_file(dir / "station" / "IMG_0002.jpg"), expected_preview(first));
    EXPECT_EQ(read_file(dir / "station" / std::string(forwarded[1]["dest_filename"])), expect_second);
    // The second picture goes out under a numbered name, so IMG_0002.jpg is followed by
    // IMG_0002_1.jpg.
    EXPECT_EQ(forwarded[1]["dest_filename"], "IMG_0002_1.jpg");
    ok("stop_server");
}

// Two bodies of one photographer number their files alike: the second
// IMG_0011.JPG is a picture of its own, kept beside the first, and each goes
// the whole road once.
TEST_F(WholeRoad, TwoBodiesNumberingAlikeKeepBothPicturesEachOnItsOwnRoad) {
    const fs::path body_a = samples() / "jpeg/fullsize/exif_sony-alpha-6000.jpg";
    const fs::path body_b = samples() / "jpeg/orientation/jpeg-exif_IMG_0001.JPG";
    ok("start_server");
    const auto a = camera({"stor:" + body_a.string() + ":IMG_0011.JPG"});  // ftplib
    EXPECT_NE(a.output.find("stor:" + body_a.string() + ":IMG_0011.JPG 226"), std::string::npos) << a.output;
    const auto b = upload(body_b, "IMG_0011.JPG");  // curl, which ends with 0 only after a 226
    EXPECT_EQ(b.exit_code, 0) << b.output;
    const auto forwarded = wait_events("forward-log-added", 2);
    ASSERT_EQ(forwarded.size(), 2u);

    EXPECT_EQ(dest_files(), (std::vector<std::string>{"IMG_0011.JPG", "IMG_0011_1.JPG"}));
    EXPECT_EQ(read_file(dest() / "IMG_0011.JPG"), read_file(body_a));
    EXPECT_EQ(read_file(dest() / "IMG_0011_1.JPG"), read_file(body_b));
    EXPECT_EQ(received_names(), (std::multiset<std::string>{"IMG_0011.JPG", "IMG_0011_1.JPG"}));
    std::map<std::string, std::string> sent;
    for (const auto& f : forwarded) {
        EXPECT_EQ(f["status"], "completed") << f.dump();
        sent[f["source_filename"]] = f["dest_filename"];
    }
    EXPECT_EQ(sent, (std::map<std::string, std::string>{{"IMG_0011.JPG", "IMG_0011.jpg"},
                                                        {"IMG_0011_1.JPG", "IMG_0011_1.jpg"}}));
    EXPECT_EQ(station_files(), (std::vector<std::string>{"IMG_0011.jpg", "IMG_0011_1.jpg"}));
    EXPECT_EQ(read_file(dir / "station" / "IMG_0011.jpg"), expected_preview(body_a));
    EXPECT_EQ(read_file(dir / "station" / "IMG_0011_1.jpg"), expected_preview(body_b));
    const json h = history();
    EXPECT_EQ(h.size(), 2u) << h.dump();
    EXPECT_EQ(h[host_path(dest() / "IMG_0011_1.JPG")]["ftp_confirmed"], true) << h.dump();
    ok("stop_server");
}

// The same bytes sent again (a camera that missed its 226, a picture sent
// twice from the camera) leave the picture as it was: not cut and written
// again, no second file, no second entry.
TEST_F(WholeRoad, TheSameBytesTwiceAreOnePictureAndBothUploadsHear226) {
    const fs::path jpg = samples() / "jpeg/fullsize/exif_sony-alpha-6000.jpg";
    const fs::path next = samples() / "jpeg/orientation/jpeg-exif_IMG_0001.JPG";
    const fs::path kept = dest() / "IMG_0011.JPG";
    ok("start_server");
    const auto first = camera({"stor:" + jpg.string() + ":IMG_0011.JPG"});
    EXPECT_NE(first.output.find("IMG_0011.JPG 226"), std::string::npos) << first.output;
    ASSERT_EQ(wait_events("forward-log-added", 1).size(), 1u);
    const auto written = fs::last_write_time(kept);
    const json version = history()[host_path(kept)]["version"];

    const auto again = upload(jpg, "IMG_0011.JPG");
    EXPECT_EQ(again.exit_code, 0) << again.output;
    EXPECT_EQ(dest_files(), (std::vector<std::string>{"IMG_0011.JPG"}));
    EXPECT_EQ(read_file(kept), read_file(jpg));
    EXPECT_EQ(fs::last_write_time(kept), written);
    EXPECT_EQ(history()[host_path(kept)]["version"], version);
    EXPECT_EQ(history().size(), 1u);

    // Arrivals are taken in the order of their names, so once the entry of a
    // picture named after it is in, the second IMG_0011.JPG has been looked at.
    ASSERT_EQ(upload(next, "IMG_0012.JPG").exit_code, 0);
    ASSERT_EQ(wait_events("forward-log-added", 2).size(), 2u);
    EXPECT_EQ(received_names(), (std::multiset<std::string>{"IMG_0011.JPG", "IMG_0012.JPG"}));
    EXPECT_EQ(station_files(), (std::vector<std::string>{"IMG_0011.jpg", "IMG_0012.jpg"}));
    ok("stop_server");
}

// Until its upload is confirmed a name is the camera's to go on with: the
// part an interruption left (here the service stopping under it) is resumed
// with REST where it is. From then on the name is the picture's, and another
// body's picture of that name is kept beside it.
TEST_F(WholeRoad, AnInterruptedUploadResumesInPlaceUntilConfirmedThenTheNameIsThePictures) {
    const fs::path jpg = samples() / "jpeg/fullsize/exif_sony-alpha-6000.jpg";
    const fs::path other = samples() / "jpeg/orientation/jpeg-exif_IMG_0001.JPG";
    const fs::path kept = dest() / "IMG_0011.JPG";
    ok("start_server");
    auto cut = std::async(std::launch::async,
                          [&] { return camera({"slowstor:" + jpg.string() + ":IMG_0011.JPG:0.02"}); });
    for (int i = 0; i < 500 && (!fs::exists(kept) || fs::file_size(kept) < 200'000); ++i)
        std::this_thread::sleep_for(20ms);
    ok("stop_server");
    const auto stopped = cut.get();
    EXPECT_NE(stopped.output.find("ERROR 426"), std::string::npos) << stopped.output;
    const auto part = fs::file_size(kept);
    ASSERT_GT(part, 0u);
    ASSERT_LT(part, fs::file_size(jpg));
    EXPECT_FALSE(history().contains(host_path(kept)));

    ok("start_server");
    const auto resumed = camera({"resume:" + jpg.string() + ":IMG_0011.JPG"});
    EXPECT_NE(resumed.output.find("IMG_0011.JPG from " + std::to_string(part) + " 226"), std::string::npos)
        << resumed.output;
    ASSERT_EQ(wait_events("forward-log-added", 1).size(), 1u);
    EXPECT_EQ(read_file(kept), read_file(jpg));
    EXPECT_EQ(dest_files(), (std::vector<std::string>{"IMG_0011.JPG"}));
    ASSERT_EQ(events("transfer-log-added").size(), 1u);
    EXPECT_EQ(events("transfer-log-added")[0]["size_bytes"], fs::file_size(jpg));

    ASSERT_EQ(upload(other, "IMG_0011.JPG").exit_code, 0);
    ASSERT_EQ(wait_events("forward-log-added", 2).size(), 2u);
    EXPECT_EQ(dest_files(), (std::vector<std::string>{"IMG_0011.JPG", "IMG_0011_1.JPG"}));
    EXPECT_EQ(read_file(kept), read_file(jpg));
    EXPECT_EQ(read_file(dest() / "IMG_0011_1.JPG"), read_file(other));
    EXPECT_EQ(received_names(), (std::multiset<std::string>{"IMG_0011.JPG", "IMG_0011_1.JPG"}));
    ok("stop_server");
}

TEST_F(WholeRoad, ForwardingOffLogsAndFinishesWithoutSending) {
    forwarding(false);
    ok("start_server");
    ASSERT_EQ(upload(samples() / "jpeg/gps/exiv2_FurnaceCreekInn.jpg", "a.jpeg").exit_code, 0);
    // A movie's name on a picture's bytes: a movie, kept and never forwarded.
    ASSERT_EQ(upload(samples() / "jpeg/gps/exiv2_FurnaceCreekInn.jpg", "notes.mov").exit_code, 0);
    ASSERT_EQ(wait_events("transfer-log-added", 2).size(), 2u);
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(history()[host_path(dest() / "a.jpeg")]["processed"], true);
    EXPECT_EQ(history()[host_path(dest() / "notes.mov")]["processed"], true);
    forwarding(true);
    ok("stop_server");
    ok("start_server");
    std::this_thread::sleep_for(2s);
    EXPECT_TRUE(events("forward-log-added").empty());
    EXPECT_TRUE(station_files().empty());
    EXPECT_EQ(events("transfer-log-added").size(), 2u);
    ok("stop_server");
}

// A camera switched off while it sends closes the data connection in order,
// which looks like the end of the file: the head is kept as it came but not
// received (one problem line, no entry, nothing forwarded), and the camera's
// whole upload of it takes its place and goes the road once.
TEST_F(WholeRoad, ACutUploadIsToldOnceAndTheWholeOneGoesTheRoadOnce) {
    const fs::path jpg = samples() / "jpeg/fullsize/exif_sony-alpha-6000.jpg";
    const std::uintmax_t head = fs::file_size(jpg) * 2 / 5;
    ok("start_server");
    const auto cut = camera({"cutstor:" + jpg.string() + ":DSC00001.JPG:" + std::to_string(head)});
    EXPECT_NE(cut.output.find("ERROR 451"), std::string::npos) << cut.output;
    const auto told = wait_events("transfer-log-added", 1);
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(told[0]["status"], "problem") << told[0].dump();
    EXPECT_EQ(told[0].value("address", ""), "127.0.0.1");
    EXPECT_EQ(told[0].value("message", ""),
              "カメラ (127.0.0.1) からの DSC00001.JPG "
              "は途中で切れていたため受信していません（カメラの再送を待ちます）");
    EXPECT_EQ(fs::file_size(dest() / "DSC00001.JPG"), head);
    EXPECT_FALSE(history().contains(host_path(dest() / "DSC00001.JPG")));

    const auto whole = camera({"stor:" + jpg.string() + ":DSC00001.JPG"});
    EXPECT_NE(whole.output.find("226"), std::string::npos) << whole.output;
    ASSERT_EQ(wait_events("forward-log-added", 1).size(), 1u);
    ok("stop_server");  // its tasks have ended: nothing more is on its way
    const auto received = events("transfer-log-added");
    ASSERT_EQ(received.size(), 2u);
    EXPECT_EQ(received[1]["status"], "completed");
    EXPECT_EQ(received[1]["filename"], "DSC00001.JPG");
    EXPECT_EQ(received[1]["size_bytes"], fs::file_size(jpg));
    const auto forwarded = events("forward-log-added");
    ASSERT_EQ(forwarded.size(), 1u);
    EXPECT_EQ(forwarded[0]["status"], "completed") << forwarded[0].dump();
    EXPECT_EQ(station_files(), (std::vector<std::string>{"DSC00001.jpg"}));
    EXPECT_EQ(read_file(dir / "station" / "DSC00001.jpg"), expected_preview(jpg));
}

// A movie from the camera: one entry that says it is not forwarded, none
// more for the same bytes again, and nothing at the station.
TEST_F(WholeRoad, AMovieIsLoggedOnceAsNotForwardedAndNeverSent) {
    const fs::path movie = dir / "C0001.MP4";
    write_file(movie, std::string("\0\0\0\x18"
                                  "ftypXAVC\0\0\0\0XAVCmp42",
                                  24) +
                          std::string("\0\x04\0\x08mdat", 8) + std::string(262136, 'v'));
    ok("start_server");
    ASSERT_EQ(upload(movie, "M4ROOT/CLIP/C0001.MP4").exit_code, 0);
    const auto first = wait_events("transfer-log-added", 1);
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0]["status"], "not_forwarded") << first[0].dump();
    EXPECT_EQ(first[0].value("message", ""), "動画は転送しません");
    EXPECT_EQ(first[0]["filename"], "C0001.MP4");
    EXPECT_EQ(first[0]["size_bytes"], fs::file_size(movie));
    EXPECT_TRUE(first[0]["thumbnail_id"].is_null());

    // The same bytes again, then a picture: once the picture has gone the
    // road, the movie's second upload has been taken too (the processing
    // takes what arrived in order of its path, C before D).
    ASSERT_EQ(upload(movie, "M4ROOT/CLIP/C0001.MP4").exit_code, 0);
    ASSERT_EQ(upload(samples() / "jpeg/fullsize/exif_sony-alpha-6000.jpg", "M4ROOT/DSC00002.JPG").exit_code,
              0);
    ASSERT_EQ(wait_events("forward-log-added", 1).size(), 1u);
    ok("stop_server");
    const auto received = events("transfer-log-added");
    ASSERT_EQ(received.size(), 2u);
    EXPECT_EQ(received[1]["filename"], "DSC00002.JPG");
    EXPECT_EQ(station_files(), (std::vector<std::string>{"DSC00002.jpg"}));
    EXPECT_EQ(history()[host_path(dest() / "M4ROOT" / "CLIP" / "C0001.MP4")]["processed"], true);
}

TEST_F(WholeRoad, SmallPreviewIsAWarningAndIsNotSent) {
    const fs::path small = samples() / "jpeg/gps/exiv2_FurnaceCreekInn.jpg";  // 400 x 300
    ok("start_server");
    ASSERT_EQ(upload(small, "small.jpg").exit_code, 0);
    auto warned = wait_events("forward-log-added", 1);
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(warned[0]["status"], "warning");
    EXPECT_EQ(warned[0]["message"], "埋め込みJPEGが小さすぎます（400x300）");
    // The size reported is that of the extracted JPEG, the one that would have been sent.
    EXPECT_EQ(warned[0]["size_bytes"], expected_preview(small).size());
    EXPECT_EQ(warned[0]["dest_filename"], "small.jpg");
    // A picture that is too small is finished with its warning; the mark keeps it from being tried
    // again.
    EXPECT_EQ(history()[host_path(dest() / "small.jpg")]["processed"], true);
    EXPECT_TRUE(station_files().empty());
    ok("stop_server");
}

TEST_F(WholeRoad, HotFolderTakesSettledPicturesAnywhereBelowIt) {
    const fs::path hot = dir / "hot";
    const fs::path jpg = samples() / "jpeg/fullsize/exif_sony-alpha-6000.jpg";
    fs::create_directories(hot / "x");
    fs::copy_file(jpg, hot / "present.jpg");  // there before the start
    write_file(dir / "outside" / "linked.jpg", read_file(jpg));
    // A link is not taken. Wine shows a Unix link to a file as the file itself
    // (only links to folders as reparse points), so the Windows host is given
    // the folder link alone.
    if (!host_is_windows()) fs::create_symlink(dir / "outside" / "linked.jpg", hot / "link.jpg");
    // If the folder link were followed, linked.jpg would turn up among the received names below.
    fs::create_directory_symlink(dir / "outside", hot / "linkdir");
    ok("start_hot_folder");
    // These folders do not exist when the watch begins, so new levels must be noticed while it
    // runs.
    fs::create_directories(hot / "a" / "b" / "c");
    fs::copy_file(jpg, hot / "a" / "b" / "c" / "deep.JPG");  // three folders down, after the start
    write_file(hot / "clip.mov", "not a picture");
    write_file(hot / "scan.tif", "not a picture either");
    const auto start = std::chrono::steady_clock::now();
    auto received = wait_events("transfer-log-added", 2, 40s);
    ASSERT_EQ(received.size(), 2u);
    // The clock starts after deep.JPG was copied, and the wait ends when both pictures are in. 9 s
    // leaves a second of slack below the settling time.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 9s);  // settled for 10 s first
    // Gathered in a set because the order in which the two pictures settle is not fixed.
    std::set<std::string> names;
    for (const auto& r : received) names.insert(r["filename"]);
    EXPECT_EQ(names, (std::set<std::string>{"present.jpg", "deep.JPG"}));
    ASSERT_EQ(wait_events("forward-log-added", 2).size(), 2u);
    EXPECT_EQ(station_files(), (std::vector<std::string>{"deep.jpg", "present.jpg"}));

    // The watched folder disappearing does not change the status.
    fs::remove_all(hot);
    // Gives the watch time to notice that its folder is gone before the status is read.
    std::this_thread::sleep_for(6s);
    EXPECT_EQ(ok("get_status")["server_status"], "running");
    ok("stop_hot_folder");
}

TEST_F(WholeRoad, HotFolderSkipsANameWithALineBreakAndSaysWhyOnce) {
    if (host_is_windows()) GTEST_SKIP() << "a Windows name cannot hold a control character";
    const fs::path hot = dir / "hot";
    const fs::path jpg = samples() / "jpeg/fullsize/exif_sony-alpha-6000.jpg";
    fs::create_directories(hot);
    // A carriage return is part of the line ending in FTP commands, so a name holding one cannot
    // be sent as it stands.
    fs::copy_file(jpg, hot / "bad\rname.jpg");
    fs::copy_file(jpg, hot / "good.jpg");
    ok("start_hot_folder");
    auto logged = wait_events("forward-log-added", 2, 40s);
    ASSERT_EQ(logged.size(), 2u);
    std::map<std::string, json> by_status;
    // Keyed by status because either picture may be logged first.
    for (const auto& e : logged) by_status[e["status"]] = e;
    ASSERT_EQ(by_status.count("warning"), 1u) << logged[0].dump() << logged[1].dump();
    // The control character is written out as the four visible characters \x0D, so the log entry
    // stays on one line.
    EXPECT_EQ(by_status["warning"]["source_filename"], "bad\\x0Dname.jpg");
    EXPECT_EQ(by_status["warning"]["message"],
              "ファイル名に制御文字が含まれるため転送しません（名前を変えると転送します）");
    EXPECT_EQ(by_status["completed"]["source_filename"], "good.jpg");
    // The good one went on; the other is tried again later without a word.
    std::this_thread::sleep_for(3s);
    // Still two entries after the pause: the warning is not repeated while the file keeps its
    // name.
    EXPECT_EQ(events("forward-log-added").size(), 2u);
    EXPECT_EQ(station_files(), (std::vector<std::string>{"good.jpg"}));
    ok("stop_hot_folder");
}

TEST_F(WholeRoad, HotFolderBelowAFileCannotStart) {
    ok("set_hot_folder", {{"folder", host_path(dir / "gone" / "hot")}});
    // A regular file can be written at this path only when no folder stands there.
    fs::remove_all(dir / "gone");
    write_file(dir / "gone", "now a file");
    const json answer = host->call("start_hot_folder");
    // Starting the hot folder creates it when it is missing, and that fails here because its
    // parent is a file.
    EXPECT_EQ(answer.value("error", std::string()),
              "ホットフォルダ起動失敗: フォルダ作成失敗: Not a directory");
    // As with a failed FTP start, the error state stays until a stop clears it.
    EXPECT_EQ(ok("get_status")["server_status"], "error");
    ok("stop_hot_folder");
    EXPECT_EQ(ok("get_status")["server_status"], "stopped");
}
