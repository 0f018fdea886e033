// The EXIF read alone: our read_shooting_exif over the pictures of a sample
// folder, held in memory, against exiv2 reading the same buffers (opening the
// image and reading its metadata, then finding the same shooting fields) in
// the same run. Both read every picture many times, in alternating rounds; the
// figure of each is its best round. Only this benchmark links exiv2.
// Usage: jpeg_extractor_exif_bench SAMPLE_DIR [ROUNDS]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exiv2/exiv2.hpp>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/log.hpp"
#include "jpeg_extractor/metadata/metadata.hpp"

namespace fs = std::filesystem;
namespace md = norvelle::jpeg_extractor::metadata;

namespace {

struct Picture {
    std::string name;
    std::vector<std::uint8_t> bytes;
};

std::vector<std::uint8_t> read_whole(const fs::path& path) {
    std::vector<std::uint8_t> data(fs::file_size(path));
    std::ifstream in(path, std::ios::binary);
    in.read(reinterpret_cast<char*>(data.data()), static_cast<std::streamsize>(data.size()));
    return data;
}

// The shooting fields both readers are asked for: IFD0's camera and
// orientation, the Exif IFD's exposure and times.
const char* const kKeys[] = {
    "Exif.Image.Make",
    "Exif.Image.Model",
    "Exif.Image.Orientation",
    "Exif.Photo.ExposureTime",
    "Exif.Photo.FNumber",
    "Exif.Photo.ISOSpeedRatings",
    "Exif.Photo.DateTimeOriginal",
    "Exif.Photo.FocalLength",
    "Exif.Photo.LensModel",
};

// What a read found, added up over a round so the compiler keeps the work:
// ours, the fields kept and the orientation.
std::size_t ours(const Picture& picture) {
    const md::ShootingExif exif = md::read_shooting_exif(picture.bytes);
    return exif.fields.size() + exif.orientation.value_or(0);
}

// exiv2: how many of the fields asked for it found; 0 when it cannot read the picture.
std::size_t exiv2(const Picture& picture, const std::vector<Exiv2::ExifKey>& keys) {
    try {
        auto image = Exiv2::ImageFactory::open(picture.bytes.data(), static_cast<long>(picture.bytes.size()));
        image->readMetadata();
        const Exiv2::ExifData& data = image->exifData();
        std::size_t found = 0;
        for (const auto& key : keys) {
            auto it = data.findKey(key);
            if (it != data.end() && it->value().count() > 0) ++found;
        }
        return found;
    } catch (const Exiv2::AnyError&) {
        return 0;
    }
}

// Nanoseconds per picture of one round: every picture read `passes` times.
template <typename Read>
double round_ns(const std::vector<Picture>& pictures, int passes, std::size_t& sink, Read read) {
    const auto start = std::chrono::steady_clock::now();
    for (int pass = 0; pass < passes; ++pass)
        for (const Picture& picture : pictures) sink += read(picture);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    return static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count()) /
           static_cast<double>(passes * static_cast<int>(pictures.size()));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s SAMPLE_DIR [ROUNDS]\n", argv[0]);
        return 2;
    }
    const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 7;
    norvelle::log::get(norvelle::log::kJpegMetadata)->set_level(spdlog::level::off);
    Exiv2::LogMsg::setLevel(Exiv2::LogMsg::mute);
#ifdef EXV_ENABLE_BMFF
    Exiv2::enableBMFF(true);  // CR3 and HEIF, off by default in 0.27
#endif
    Exiv2::XmpParser::initialize();
    std::vector<Exiv2::ExifKey> keys;
    for (const char* key : kKeys) keys.emplace_back(key);

    // The pictures both readers find EXIF in; the others are named and left out.
    std::vector<Picture> pictures;
    std::vector<fs::path> paths;
    for (const auto& entry : fs::recursive_directory_iterator(argv[1]))
        if (entry.is_regular_file() && entry.path().extension() != ".md" &&
            entry.path().string().find("/malformed/") == std::string::npos)
            paths.push_back(entry.path());
    std::sort(paths.begin(), paths.end());
    std::size_t bytes = 0, found_ours = 0, found_exiv2 = 0;
    for (const fs::path& path : paths) {
        Picture picture{fs::relative(path, argv[1]).string(), read_whole(path)};
        const std::size_t by_ours = ours(picture), by_exiv2 = exiv2(picture, keys);
        found_ours += by_ours;
        found_exiv2 += by_exiv2;
        if (by_ours == 0 || by_exiv2 == 0) {
            std::printf("  left out %s: no shooting fields read by %s\n", picture.name.c_str(),
                        by_ours == 0 && by_exiv2 == 0 ? "either"
                        : by_ours == 0                ? "ours"
                                                      : "exiv2");
            continue;
        }
        bytes += picture.bytes.size();
        pictures.push_back(std::move(picture));
    }
    if (pictures.empty()) {
        std::fprintf(stderr, "no picture in %s that both read\n", argv[1]);
        return 1;
    }

    // About a fifth of a second per round for exiv2, the slower one.
    std::size_t sink = 0;
    const double probe = round_ns(pictures, 1, sink, [&](const Picture& p) { return exiv2(p, keys); });
    const int exiv2_passes =
        std::max(1, static_cast<int>(2e8 / (probe * static_cast<double>(pictures.size()))));
    double best_ours = 1e300, best_exiv2 = 1e300;
    for (int round = 0; round < rounds; ++round) {
        best_exiv2 = std::min(best_exiv2, round_ns(pictures, exiv2_passes, sink,
                                                   [&](const Picture& p) { return exiv2(p, keys); }));
        best_ours = std::min(best_ours, round_ns(pictures, exiv2_passes * 10, sink, ours));
    }

    std::printf("EXIF read alone, %zu sample pictures (%.1f MB) in memory, best of %d rounds:\n",
                pictures.size(), static_cast<double>(bytes) / 1e6, rounds);
    std::printf("  one pass: ours keeps %zu fields, exiv2 finds %zu of the %zu asked (%zu a picture)%s\n",
                found_ours, found_exiv2, std::size(kKeys) * pictures.size(), std::size(kKeys),
                sink > 0 ? "" : "; nothing read");
    std::printf("  ours read_shooting_exif             %8.2f us/picture\n", best_ours / 1e3);
    std::printf("  exiv2 %s open + readMetadata     %8.2f us/picture\n", Exiv2::version(), best_exiv2 / 1e3);
    std::printf("  ours is %.1fx faster than exiv2 (goal: 5x)\n", best_exiv2 / best_ours);
    return 0;
}
