// extract_preview on real camera files, and on real RAW containers carrying a
// real full-size camera JPEG (built with exiftool into the build folder). The
// written EXIF is judged by exiv2 and exiftool, not only by our own reader.
#include <gtest/gtest.h>

#include <set>

#include "jpeg_extractor/extract_preview.hpp"
#include "jpeg_extractor/jpeg_markers.hpp"
#include "jpeg_extractor/metadata/metadata.hpp"
#include "support.hpp"

namespace norvelle::jpeg_extractor {
namespace {

using namespace norvelle::jpeg_test;
namespace fs = std::filesystem;

// What may appear in a forwarded JPEG's EXIF, by exiv2 key.
const std::set<std::string> kAllowedKeys = {"Exif.Image.Make",
                                            "Exif.Image.Model",
                                            "Exif.Image.DateTime",
                                            "Exif.Image.Artist",
                                            "Exif.Image.Copyright",
                                            "Exif.Image.Orientation",
                                            "Exif.Image.ExifTag",
                                            "Exif.Photo.ExposureTime",
                                            "Exif.Photo.FNumber",
                                            "Exif.Photo.ExposureProgram",
                                            "Exif.Photo.ISOSpeedRatings",
                                            "Exif.Photo.SensitivityType",
                                            "Exif.Photo.StandardOutputSensitivity",
                                            "Exif.Photo.RecommendedExposureIndex",
                                            "Exif.Photo.ISOSpeed",
                                            "Exif.Photo.ExifVersion",
                                            "Exif.Photo.DateTimeOriginal",
                                            "Exif.Photo.DateTimeDigitized",
                                            "Exif.Photo.OffsetTime",
                                            "Exif.Photo.OffsetTimeOriginal",
                                            "Exif.Photo.OffsetTimeDigitized",
                                            "Exif.Photo.ShutterSpeedValue",
                                            "Exif.Photo.ApertureValue",
                                            "Exif.Photo.ExposureBiasValue",
                                            "Exif.Photo.MaxApertureValue",
                                            "Exif.Photo.MeteringMode",
                                            "Exif.Photo.LightSource",
                                            "Exif.Photo.Flash",
                                            "Exif.Photo.FocalLength",
                                            "Exif.Photo.SubSecTime",
                                            "Exif.Photo.SubSecTimeOriginal",
                                            "Exif.Photo.SubSecTimeDigitized",
                                            "Exif.Photo.ColorSpace",
                                            "Exif.Photo.PixelXDimension",
                                            "Exif.Photo.PixelYDimension",
                                            "Exif.Photo.ExposureMode",
                                            "Exif.Photo.WhiteBalance",
                                            "Exif.Photo.FocalLengthIn35mmFilm",
                                            "Exif.Photo.LensSpecification",
                                            "Exif.Photo.LensMake",
                                            "Exif.Photo.LensModel"};

// Splits at newlines and leaves out empty lines. A last line without a newline is kept: "a\n\nb"
// gives "a" and "b".
std::vector<std::string> lines_of(const std::string& s) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start < s.size()) {
        std::size_t end = s.find('\n', start);
        if (end == std::string::npos) end = s.size();
        if (end > start) out.push_back(s.substr(start, end - start));
        // When no newline was found, this moves past the end of the string and ends the loop.
        start = end + 1;
    }
    return out;
}

// XMP is stored in APP1 too, so the marker code is not enough and the payload must begin with
// "Exif" and two NULs. The size is tested first so that the comparison cannot run past a shorter
// payload.
bool is_exif_app1(const HeaderSegment& s) {
    return s.code == 0xE1 && s.payload.size() >= 6 &&
           std::equal(s.payload.begin(), s.payload.begin() + 6, "Exif\0\0");
}

// A forwarded JPEG: one Exif APP1 directly after SOI holding only kept tags,
// Orientation 1 and the pixel size; no GPS, no maker notes, no thumbnail.
void expect_forwardable(const PreviewJpeg& out, std::uint32_t w, std::uint32_t h, const std::string& name) {
    EXPECT_EQ(out.width, w);
    EXPECT_EQ(out.height, h);
    // Reads the size from the JPEG bytes as well, so the width and height reported beside them
    // cannot differ from the picture itself.
    EXPECT_EQ(read_jpeg_dimensions(out.data), (JpegDimensions{w, h}));
    const auto segments = header_segments(out.data);
    ASSERT_FALSE(segments.empty());
    EXPECT_TRUE(is_exif_app1(segments[0])) << "the Exif APP1 stands directly after SOI";
    // An Exif segment left over from the camera file would make this 2, and readers could then
    // disagree about which one counts.
    EXPECT_EQ(std::count_if(segments.begin(), segments.end(), is_exif_app1), 1);

    const auto values = exiv2_values(out.data, name);
    // Works as an allow list: a key that is not named in it fails, so a new kept tag has to be
    // added there as well.
    for (const auto& [key, value] : values) EXPECT_TRUE(kAllowedKeys.count(key)) << "unexpected " << key;
    // A missing key is turned into an empty string, which fails the comparison with a readable
    // message instead of throwing.
    EXPECT_EQ(values.count("Exif.Image.Orientation") ? values.at("Exif.Image.Orientation") : "", "1");
    EXPECT_EQ(values.count("Exif.Photo.PixelXDimension") ? values.at("Exif.Photo.PixelXDimension") : "",
              std::to_string(w));
    EXPECT_EQ(values.count("Exif.Photo.PixelYDimension") ? values.at("Exif.Photo.PixelYDimension") : "",
              std::to_string(h));

    // The name goes into both the folder and the file, so samples with different names do not
    // overwrite each other's output.
    const fs::path file = scratch_dir("exiftool_" + name) / (name + ".jpg");
    write_file(file, out.data);
    // The -a option makes exiftool print repeated tags. Without it, several warnings could be
    // reduced to one, and an unexpected one might stay hidden.
    const CommandResult validated = run("exiftool -validate -warning -a -s " + quote(file));
    EXPECT_EQ(validated.status, 0) << validated.output;
    for (const auto& line : lines_of(validated.output)) {
        // With -s each line starts with the tag name, so this leaves just the warnings to be
        // judged.
        if (line.rfind("Warning", 0) != 0) continue;
        // Tags the forwarded EXIF leaves out on purpose, and version checks of camera values.
        const bool expected = line.find("Missing required JPEG ") != std::string::npos ||
                              line.find("requires ExifVersion") != std::string::npos;
        EXPECT_TRUE(expected) << line;
    }
    // The -G1 option puts the exact group before each tag. A thumbnail would show up as [IFD1] and
    // a position as [GPS], and both would fail the check below.
    const CommandResult groups = run("exiftool -a -G1 -s -EXIF:all -MakerNotes:all " + quote(file));
    for (const auto& line : lines_of(groups.output))
        EXPECT_TRUE(line.rfind("[IFD0]", 0) == 0 || line.rfind("[ExifIFD]", 0) == 0) << line;
}

// One input file and the size its result must have. Where the picture gets turned, that is the
// size after turning, not the one stored in the file.
struct Sample {
    const char* path;
    const char* extension;
    std::uint32_t width, height;
};

// An upload that needs no turning must come back as the very same bytes, with its own metadata and
// without a new Exif segment. That is why expect_forwardable is not applied here.
TEST(Samples, UprightJpegUploadsAreForwardedByteForByte) {
    const fs::path dir = samples_dir();
    // An empty path fails the test instead of skipping it, so a run without the sample files
    // cannot look like a success.
    ASSERT_FALSE(dir.empty());
    const std::vector<Sample> samples = {
        {"jpeg/gps/exif_test1.jpg", "jpg", 180, 135},
        {"jpeg/gps/goexif_sample1.jpg", "jpg", 500, 375},
        {"jpeg/gps/exiv2_FurnaceCreekInn.jpg", "jpg", 400, 300},
        {"jpeg/gps/exif-parser_starfish.jpg", "jpg", 1278, 720},
        {"jpeg/fullsize/exif_sony-alpha-6000.jpg", "jpg", 6000, 4000},
    };
    for (const auto& s : samples) {
        SCOPED_TRACE(s.path);
        const Bytes data = read_file(dir / s.path);
        auto result = extract_preview(data, s.extension);
        ASSERT_TRUE(result) << result.error().message;
        EXPECT_EQ(result->width, s.width);
        EXPECT_EQ(result->height, s.height);
        EXPECT_TRUE(result->data == data);
    }
}

// These pictures get new pixels in upright position. Their EXIF therefore has to be written anew
// with Orientation 1, or viewers would turn them a second time.
TEST(Samples, SidewaysJpegUploadsAreTurnedAndGivenTheirShootingExif) {
    const fs::path dir = samples_dir();
    ASSERT_FALSE(dir.empty());
    const std::vector<Sample> samples = {
        {"jpeg/orientation/jpeg-exif_IMG_0001.JPG", "jpg", 2448, 2448},
        {"jpeg/orientation/exiv2_exiv2-nikon-d70.jpg", "jpg", 91, 150},
        {"jpeg/orientation/exiv2_exiv2-canon-eos-300d.jpg", "jpg", 91, 150},
        // Orientation 6 stored as SLONG.
        {"jpeg/orientation/gdk-pixbuf-tests_bug725582-testrotate.jpg", "jpeg", 428, 640},
    };
    for (const auto& s : samples) {
        SCOPED_TRACE(s.path);
        auto result = extract_preview(read_file(dir / s.path), s.extension);
        ASSERT_TRUE(result) << result.error().message;
        // The file's stem names the scratch output, so the stems within a test should differ.
        expect_forwardable(*result, s.width, s.height, fs::path(s.path).stem().string());
        // A missing Make throws and an empty one fails. This is needed because expect_forwardable
        // limits which keys may appear but does not ask for any camera tag.
        EXPECT_FALSE(exiv2_values(result->data, "make").at("Exif.Image.Make").empty());
    }
    auto no_image =
        extract_preview(read_file(dir / "jpeg/orientation/libexif_canon_makernote_variant_1.jpg"), "jpg");
    // This sample must be refused. Only the failure is checked, not its message.
    ASSERT_FALSE(no_image);
}

// The expected sizes show which embedded picture was chosen, and each result must also pass the
// rules for forwarded EXIF.
TEST(Samples, RawFilesGiveTheirLargestPreview) {
    const fs::path dir = samples_dir();
    ASSERT_FALSE(dir.empty());
    const std::vector<Sample> samples = {
        {"raw/cr3/exiv2_Canon-R6-pruned.CR3", "cr3", 1620, 1080},  // beside a 160x120 thumbnail
        // The 8x8 preview is the largest candidate: the 160x120 thumbnail lives inside its EXIF.
        {"raw/raf/exiftool_FujiFilm.raf", "raf", 8, 8},
        {"raw/rw2/exiftool_Panasonic.rw2", "rw2", 8, 8},
    };
    for (const auto& s : samples) {
        SCOPED_TRACE(s.path);
        auto result = extract_preview(read_file(dir / s.path), s.extension);
        ASSERT_TRUE(result) << result.error().message;
        expect_forwardable(*result, s.width, s.height, fs::path(s.path).stem().string());
    }
    const auto r6 = extract_preview(read_file(dir / "raw/cr3/exiv2_Canon-R6-pruned.CR3"), "cr3");
    ASSERT_TRUE(r6);
    // Checks one exact value, since expect_forwardable would also accept a result that had lost
    // its camera tags.
    EXPECT_EQ(exiv2_values(r6->data, "r6").at("Exif.Image.Model"), "Canon EOS R6");
}

// A real RAW container with the real 6000x4000 camera JPEG written into it.
fs::path build_fixture(const fs::path& samples, const std::string& raw, const std::string& tag_arguments) {
    // The folder is named after the RAW's stem, so each container is built in a place of its own.
    const fs::path dir = scratch_dir("raw_" + fs::path(raw).stem().string());
    const fs::path copy = dir / fs::path(raw).filename();
    // exiftool changes the file in place, so it works on a copy and the samples stay as they are.
    // Overwriting lets a repeated run replace its earlier copy.
    fs::copy_file(samples / raw, copy, fs::copy_options::overwrite_existing);
    // The copy takes over the sample's permissions, which may be read-only. Write access for the
    // owner lets it be changed now and overwritten by the next run.
    fs::permissions(copy, fs::perms::owner_read | fs::perms::owner_write);
    const std::string jpeg = (samples / "jpeg/fullsize/exif_sony-alpha-6000.jpg").string();
    // The -m option lets exiftool go on despite minor errors in the container, and
    // -overwrite_original keeps it from leaving a backup beside the copy.
    const std::string command = "exiftool -m -overwrite_original " + tag_arguments + " " + quote(copy);
    // The 6 is the length of "{jpeg}". The arguments must contain this placeholder: if it is not
    // found, replace throws. Only the first one is filled in.
    const std::string with_jpeg = std::string(command).replace(command.find("{jpeg}"), 6, jpeg);
    const CommandResult made = run(with_jpeg);
    // A failure here does not stop the function, which has to return a path; the extraction that
    // follows then runs on whatever was written. The full command is printed so that it can be
    // repeated by hand.
    EXPECT_EQ(made.status, 0) << with_jpeg << "\n" << made.output;
    return copy;
}

// The same camera JPEG goes into four RAW formats. Its size shows that the large preview was
// found, and the Make shows whose EXIF was used.
TEST(Samples, RawContainersWithAFullSizePreview) {
    const fs::path dir = samples_dir();
    ASSERT_FALSE(dir.empty());
    struct Fixture {
        const char* raw;
        const char* arguments;
        const char* extension;
        std::uint32_t width, height;
        const char* make;  // the RAW's Make wins over the preview's
    };
    // The tag that holds the preview depends on the format. The NEF is also given Orientation 6,
    // where -n makes exiftool take the 6 as a raw number. Its picture must therefore be turned,
    // and 6000x4000 becomes 4000x6000.
    const std::vector<Fixture> fixtures = {
        {"raw/cr2/exiftool_CanonRaw.cr2", "'-PreviewImage<={jpeg}'", "cr2", 6000, 4000, "Canon"},
        {"raw/dng/exiftool_DNG.dng", "'-PreviewImage<={jpeg}'", "dng", 6000, 4000, "Canon"},
        {"raw/rw2/exiftool_Panasonic.rw2", "'-JpgFromRaw<={jpeg}'", "rw2", 6000, 4000, "Panasonic"},
        {"raw/nef/exiftool_Nikon.nef", "'-JpgFromRaw<={jpeg}' -IFD0:Orientation=6 -n", "nef", 4000, 6000,
         "NIKON CORPORATION"},
    };
    for (const auto& f : fixtures) {
        SCOPED_TRACE(f.raw);
        const fs::path file = build_fixture(dir, f.raw, f.arguments);
        auto result = extract_preview(read_file(file), f.extension);
        ASSERT_TRUE(result) << result.error().message;
        expect_forwardable(*result, f.width, f.height, file.stem().string());
        EXPECT_EQ(exiv2_values(result->data, "make_" + file.stem().string()).at("Exif.Image.Make"), f.make);
        // Picks the upright fixtures by their width. The turned NEF is 4000 wide, and its pixel
        // data cannot match the camera file.
        if (f.width == 6000) {
            // Upright previews travel with their own pixels: after our APP1, the camera JPEG from its first
            // segment.
            const Bytes camera = read_file(dir / "jpeg/fullsize/exif_sony-alpha-6000.jpg");
            // The last 1000 bytes stand for the copied picture data. The front differs in any
            // case, because the Exif segment there was replaced.
            const Bytes tail(result->data.end() - 1000, result->data.end());
            // The camera file may carry more data after its picture, so the end of the file cannot
            // serve as the end of the JPEG.
            const JpegEnd end = find_jpeg_end(camera, 0);
            ASSERT_TRUE(end.found);
            // The end marker is 2 bytes long, so the picture stops at position + 2, and the
            // compared range starts 1000 bytes before that.
            EXPECT_TRUE(std::equal(tail.begin(), tail.end(),
                                   camera.begin() + static_cast<std::ptrdiff_t>(end.position + 2 - 1000)));
        }
    }
}

// Files with broken structure and files without a usable preview must end in the same error, not
// in a crash or a damaged picture.
TEST(Samples, DamagedAndTruncatedFilesFailCleanly) {
    const fs::path dir = samples_dir();
    ASSERT_FALSE(dir.empty());
    // The CR2 is the same sample that serves as a container in RawContainersWithAFullSizePreview.
    // Here it is read as it is, before a preview is written into it, and so must give none.
    for (const char* path : {"malformed/exiv2_issue_1791_old.raf", "malformed/exiv2_issue_839_poc.rw2",
                             "malformed/exiv2_issue_857_poc.raf", "raw/dng/exiv2_IMG_1361.dng",
                             "raw/cr2/exiftool_CanonRaw.cr2", "raw/cr3/exiftool_CanonRaw.cr3"}) {
        SCOPED_TRACE(path);
        // The path's extension includes the dot, while extract_preview is given it without one.
        auto result = extract_preview(read_file(dir / path), fs::path(path).extension().string().substr(1));
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().message, "埋め込みJPEGが見つかりません");
    }
}

// Calls the EXIF reader directly, without extracting a preview, because these containers are
// tested only as carriers of metadata.
TEST(Samples, ShootingExifFromPngWebpAndIsoMediaContainers) {
    const fs::path dir = scratch_dir("containers");
    struct Case {
        const char* file;
        const char* make;
        int orientation;
    };
    // Make and orientation differ between the two files, so a value carried over from one to the
    // other would be noticed.
    for (const Case& c : {Case{"picture.png", "PngMaker", 6}, Case{"picture.webp", "WebpMaker", 3}}) {
        SCOPED_TRACE(c.file);
        const fs::path file = dir / c.file;
        // The picture is made first and then tagged. The two commands are joined with &&, so the
        // status is zero only if both succeed. With -n the orientation is written as the given
        // number instead of being looked up as a text.
        const CommandResult made =
            run("/usr/bin/convert -size 16x8 gradient: " + quote(file) +
                " && exiftool -q -overwrite_original -Make=" + c.make +
                " -Orientation=" + std::to_string(c.orientation) + " -n " + quote(file));
        ASSERT_EQ(made.status, 0) << made.output;
        const auto exif = metadata::read_shooting_exif(read_file(file));
        EXPECT_EQ(exif.orientation, std::uint32_t(c.orientation));
        // Make is the one field expected. Orientation is reported separately, and any other tag
        // that the tools write must be dropped.
        ASSERT_EQ(exif.fields.size(), 1u);
        EXPECT_EQ(exif.fields[0].tag, 0x010F);
        EXPECT_EQ(exif.fields[0].value.bytes, text(std::string(c.make) + std::string(1, '\0')));
    }
    const fs::path samples = samples_dir();
    ASSERT_FALSE(samples.empty());
    const auto cr3 = metadata::read_shooting_exif(read_file(samples / "raw/cr3/exiv2_Canon-R6-pruned.CR3"));
    EXPECT_EQ(cr3.orientation, 1u);
    // A lower bound is enough to show that the shooting data was found across the file's metadata,
    // and it still holds if the reader learns to keep more tags.
    EXPECT_GE(cr3.fields.size(), 20u);
}

}  // namespace
}  // namespace norvelle::jpeg_extractor
