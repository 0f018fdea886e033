// The shooting EXIF of every shared sample, and of the largest JPEG embedded in
// it, against a recorded table (exif_samples_expected.txt). Rows are
//   <file> [#largest] orientation=<1..8 or -> fields=<n>
// each followed by one line per field: context, tag, type, value bytes in hex.
// Running the test with NORVELLE_RECORD_EXIF_SAMPLES=<path> writes the table
// the current reader gives to <path> instead of comparing.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>

#include "jpeg_extractor/embedded_jpegs.hpp"
#include "jpeg_extractor/metadata/metadata.hpp"
#include "support.hpp"

namespace norvelle::jpeg_extractor {
namespace {

using namespace norvelle::jpeg_test;
namespace fs = std::filesystem;
namespace md = metadata;

const char* context_name(md::ExifContext c) {
    switch (c) {
        case md::ExifContext::Tiff:
            return "Tiff";
        case md::ExifContext::Exif:
            return "Exif";
        case md::ExifContext::Gps:
            return "Gps";
        case md::ExifContext::Interop:
            return "Interop";
    }
    return "?";
}

std::string describe(const md::ShootingExif& exif) {
    std::ostringstream out;
    out << "orientation=" << (exif.orientation ? std::to_string(*exif.orientation) : "-")
        << " fields=" << exif.fields.size() << "\n";
    for (const auto& f : exif.fields) {
        char head[64];
        std::snprintf(head, sizeof head, "  %s %04X type=%d ifd=%d ", context_name(f.context), f.tag,
                      static_cast<int>(f.value.type), f.ifd);
        out << head;
        for (std::uint8_t b : f.value.bytes) {
            char hex[3];
            std::snprintf(hex, sizeof hex, "%02x", b);
            out << hex;
        }
        out << "\n";
    }
    return out.str();
}

// Row name to row text (the header line's rest and the field lines).
using Table = std::map<std::string, std::string>;

Table current_table(const fs::path& samples) {
    std::vector<fs::path> files;
    for (const auto& entry : fs::recursive_directory_iterator(samples))
        if (entry.is_regular_file() && entry.path().extension() != ".md") files.push_back(entry.path());
    std::sort(files.begin(), files.end());
    Table table;
    for (const auto& path : files) {
        const std::string name = fs::relative(path, samples).generic_string();
        const Bytes data = read_file(path);
        table[name] = describe(md::read_shooting_exif(data));
        const auto jpegs = find_embedded_jpegs(data);
        if (const EmbeddedJpeg* preview = largest(jpegs);
            preview != nullptr && preview->bytes.data() != data.data())
            table[name + " #largest"] = describe(md::read_shooting_exif(preview->bytes));
    }
    return table;
}

std::string render(const Table& table) {
    std::string out;
    for (const auto& [name, row] : table) out += name + " " + row;
    return out;
}

// Lines starting with '#' are notes on the row below them.
Table parse(std::istream& in) {
    Table table;
    std::string line, name;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        if (line[0] != ' ') {
            const std::size_t at = line.find(" orientation=");
            name = line.substr(0, at);
            table[name] = line.substr(at + 1) + "\n";
        } else {
            table[name] += line + "\n";
        }
    }
    return table;
}

TEST(ExifSamples, EverySampleReadsAsRecorded) {
    const fs::path samples = samples_dir();
    ASSERT_FALSE(samples.empty());
    const Table now = current_table(samples);
    if (const char* record = std::getenv("NORVELLE_RECORD_EXIF_SAMPLES"); record != nullptr && *record) {
        std::ofstream(record, std::ios::binary) << render(now);
        GTEST_SKIP() << "table written to " << record;
    }
    std::ifstream in(NORVELLE_EXIF_SAMPLES_TABLE, std::ios::binary);
    ASSERT_TRUE(in) << NORVELLE_EXIF_SAMPLES_TABLE;
    const Table expected = parse(in);
    for (const auto& [name, row] : expected) {
        SCOPED_TRACE(name);
        auto it = now.find(name);
        ASSERT_NE(it, now.end()) << "sample missing";
        EXPECT_EQ(it->second, row);
    }
    for (const auto& [name, row] : now) EXPECT_TRUE(expected.count(name)) << "no recorded row for " << name;
}

}  // namespace
}  // namespace norvelle::jpeg_extractor
