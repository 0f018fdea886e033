// Runs extract_preview over files in one process, the way the receive side
// does it: read the whole file, extract, write the JPEG. With --no-write the
// JPEG stays in memory (as it does in the program, which forwards it); with
// --read-only the files are only read, as the floor the extraction is
// measured against.
// Usage: jpeg_extract_batch [--read-only | --no-write] OUT_DIR FILE...
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "base/log.hpp"
#include "jpeg_extractor/extract_preview.hpp"

namespace fs = std::filesystem;

namespace {

std::vector<std::uint8_t> read_whole(const fs::path& path) {
    std::vector<std::uint8_t> data(fs::file_size(path));
    std::ifstream in(path, std::ios::binary);
    in.read(reinterpret_cast<char*>(data.data()), static_cast<std::streamsize>(data.size()));
    return data;
}

std::string lower_extension(const fs::path& path) {
    std::string ext = path.extension().string();
    if (!ext.empty()) ext.erase(0, 1);
    for (auto& c : ext) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    return ext;
}

}  // namespace

int main(int argc, char** argv) {
    int first = 1;
    const bool read_only = argc > 1 && std::string(argv[1]) == "--read-only";
    const bool no_write = argc > 1 && std::string(argv[1]) == "--no-write";
    if (read_only || no_write) ++first;
    if (argc - first < 2) {
        std::fprintf(stderr, "usage: %s [--read-only | --no-write] OUT_DIR FILE...\n", argv[0]);
        return 2;
    }
    norvelle::log::get(norvelle::log::kJpegMetadata)->set_level(spdlog::level::err);
    const fs::path out_dir = argv[first++];
    std::size_t checksum = 0;
    int failures = 0;
    for (int i = first; i < argc; ++i) {
        const fs::path path = argv[i];
        auto data = read_whole(path);
        if (read_only) {
            checksum += data.empty() ? 0 : data[data.size() / 2];
            continue;
        }
        auto preview = norvelle::jpeg_extractor::extract_preview(std::move(data), lower_extension(path));
        if (!preview) {
            std::fprintf(stderr, "%s: %s\n", path.c_str(), preview.error().message.c_str());
            ++failures;
            continue;
        }
        checksum += preview->width;
        if (no_write) continue;
        std::ofstream out(out_dir / (path.stem().string() + ".jpg"), std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(preview->data.data()),
                  static_cast<std::streamsize>(preview->data.size()));
    }
    std::printf("%zu\n", checksum);
    return failures == 0 ? 0 : 1;
}
