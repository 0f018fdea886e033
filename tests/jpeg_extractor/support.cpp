#include "support.hpp"

#include <gtest/gtest.h>
#include <jpeglib.h>
#include <unistd.h>

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "base/log.hpp"

namespace norvelle::jpeg_test {

namespace fs = std::filesystem;

fs::path samples_dir() {
    fs::path dir;
    if (const char* env = std::getenv("NORVELLE_SAMPLES"); env != nullptr && *env != '\0') {
        dir = env;
    } else if (const char* src = std::getenv("NORVELLE_SOURCE_DIR"); src != nullptr && *src != '\0') {
        dir = fs::path(src) / ".." / "shared" / "samples";
    } else {
        // The source tree this test was built from, when the runner passed no environment.
        dir = fs::path(NORVELLE_JPEG_TEST_SOURCE_DIR) / ".." / "shared" / "samples";
    }
    if (dir.empty() || !fs::is_directory(dir)) {
        ADD_FAILURE() << "sample folder missing: set NORVELLE_SAMPLES to the shared samples folder "
                         "(looked at '"
                      << dir.string() << "')";
        return {};
    }
    return dir;
}

// One folder per test process: tests of one program run at once under CTest,
// and two that make fixtures of the same name would remove each other's.
fs::path scratch_dir(const std::string& name) {
    const char* build = std::getenv("NORVELLE_BUILD_DIR");
    fs::path dir = fs::path(build != nullptr ? build : fs::temp_directory_path().string()) /
                   "jpeg_extractor_fixtures" / (name + "-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    return dir;
}

Bytes read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path.string());
    return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void write_file(const fs::path& path, const Bytes& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

CommandResult run(const std::string& command) {
    CommandResult result;
    FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
    if (pipe == nullptr) return result;
    char buffer[4096];
    std::size_t got;
    while ((got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) result.output.append(buffer, got);
    const int status = ::pclose(pipe);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

std::string quote(const fs::path& path) {
    std::string s = "'";
    for (char c : path.string()) s += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return s + "'";
}

std::map<std::string, std::string> exiv2_values(const Bytes& jpeg, const std::string& name) {
    const fs::path file = scratch_dir("exiv2_" + name) / (name + ".jpg");
    write_file(file, jpeg);
    const CommandResult listed = run("exiv2 -q -PEkv " + quote(file));
    std::map<std::string, std::string> values;
    std::size_t start = 0;
    while (start < listed.output.size()) {
        std::size_t end = listed.output.find('\n', start);
        if (end == std::string::npos) end = listed.output.size();
        const std::string line = listed.output.substr(start, end - start);
        start = end + 1;
        const std::size_t gap = line.find(' ');
        if (gap == std::string::npos) continue;
        const std::size_t value = line.find_first_not_of(' ', gap);
        values[line.substr(0, gap)] = value == std::string::npos ? "" : line.substr(value);
    }
    return values;
}

Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

Bytes bytes(std::initializer_list<int> values) {
    Bytes out;
    for (int v : values) out.push_back(static_cast<std::uint8_t>(v));
    return out;
}

Bytes text(const std::string& s) {
    return Bytes(s.begin(), s.end());
}

Bytes segment(std::uint8_t code, const Bytes& payload) {
    const std::size_t length = payload.size() + 2;
    return bytes({0xFF, code, int(length >> 8), int(length & 0xFF)}) + payload;
}

Bytes frame(std::uint16_t width, std::uint16_t height, std::uint8_t code) {
    return segment(code, bytes({8, height >> 8, height & 0xFF, width >> 8, width & 0xFF, 3, 1, 0x11, 0, 2,
                                0x11, 1, 3, 0x11, 1}));
}

Bytes header_only_jpeg(std::uint16_t width, std::uint16_t height, const Bytes& extra_segments) {
    return bytes({0xFF, 0xD8}) + segment(0xE0, text(std::string("JFIF\0\1\2\0\0\1\0\1\0\0", 14))) +
           extra_segments + frame(width, height) +
           segment(0xDA, bytes({3, 1, 0x00, 2, 0x11, 3, 0x11, 0, 0x3F, 0})) +
           bytes({0x12, 0x34, 0xFF, 0x00, 0x56, 0xFF, 0xD0, 0x78, 0xFF, 0xD9});
}

namespace {

struct TestJpegError {
    jpeg_error_mgr pub;
    std::jmp_buf jump;
};

extern "C" void test_jpeg_error_exit(j_common_ptr cinfo) {
    std::longjmp(reinterpret_cast<TestJpegError*>(cinfo->err)->jump, 1);
}

bool encode_raw(const Picture& p, int quality, bool progressive, unsigned char** out, unsigned long* size) {
    TestJpegError err;
    jpeg_compress_struct c;
    c.err = jpeg_std_error(&err.pub);
    err.pub.error_exit = test_jpeg_error_exit;
    if (setjmp(err.jump)) {
        jpeg_destroy_compress(&c);
        return false;
    }
    jpeg_create_compress(&c);
    jpeg_mem_dest(&c, out, size);
    c.image_width = static_cast<JDIMENSION>(p.width);
    c.image_height = static_cast<JDIMENSION>(p.height);
    c.input_components = p.components;
    c.in_color_space = p.components == 1 ? JCS_GRAYSCALE : p.components == 3 ? JCS_RGB : JCS_CMYK;
    jpeg_set_defaults(&c);
    jpeg_set_quality(&c, quality, TRUE);
    for (int i = 0; i < c.num_components; ++i)
        c.comp_info[i].h_samp_factor = c.comp_info[i].v_samp_factor = 1;
    if (progressive) jpeg_simple_progression(&c);
    jpeg_start_compress(&c, TRUE);
    while (c.next_scanline < c.image_height) {
        JSAMPROW row = const_cast<JSAMPROW>(p.at(0, static_cast<int>(c.next_scanline)));
        jpeg_write_scanlines(&c, &row, 1);
    }
    jpeg_finish_compress(&c);
    jpeg_destroy_compress(&c);
    return true;
}

bool decode_raw(const Bytes& jpeg, Picture* p) {
    TestJpegError err;
    jpeg_decompress_struct d;
    d.err = jpeg_std_error(&err.pub);
    err.pub.error_exit = test_jpeg_error_exit;
    if (setjmp(err.jump)) {
        jpeg_destroy_decompress(&d);
        return false;
    }
    jpeg_create_decompress(&d);
    jpeg_mem_src(&d, jpeg.data(), static_cast<unsigned long>(jpeg.size()));
    jpeg_read_header(&d, TRUE);
    d.out_color_space = d.num_components == 1 ? JCS_GRAYSCALE : JCS_RGB;
    jpeg_start_decompress(&d);
    p->width = static_cast<int>(d.output_width);
    p->height = static_cast<int>(d.output_height);
    p->components = d.output_components;
    p->pixels.resize(std::size_t(p->width) * p->height * p->components);
    while (d.output_scanline < d.output_height) {
        JSAMPROW row = p->pixels.data() + std::size_t(d.output_scanline) * p->width * p->components;
        jpeg_read_scanlines(&d, &row, 1);
    }
    jpeg_finish_decompress(&d);
    jpeg_destroy_decompress(&d);
    return true;
}

}  // namespace

Bytes encode_jpeg(const Picture& picture, int quality, bool progressive) {
    unsigned char* out = nullptr;
    unsigned long size = 0;
    const bool ok = encode_raw(picture, quality, progressive, &out, &size);
    Bytes result;
    if (ok) result.assign(out, out + size);
    std::free(out);
    if (!ok) ADD_FAILURE() << "test encoder failed";
    return result;
}

Picture make_picture(int width, int height, int components,
                     const std::function<void(int x, int y, std::uint8_t* px)>& paint) {
    Picture p{width, height, components, Bytes(std::size_t(width) * height * components)};
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            paint(x, y, p.pixels.data() + (std::size_t(y) * width + x) * components);
    return p;
}

Picture decode_jpeg(const Bytes& jpeg) {
    Picture p;
    if (!decode_raw(jpeg, &p)) ADD_FAILURE() << "test decoder failed";
    return p;
}

Bytes insert_after_soi(const Bytes& jpeg, const Bytes& segments) {
    Bytes out(jpeg.begin(), jpeg.begin() + 2);
    out = out + segments;
    out.insert(out.end(), jpeg.begin() + 2, jpeg.end());
    return out;
}

std::vector<HeaderSegment> header_segments(const Bytes& jpeg) {
    std::vector<HeaderSegment> out;
    std::size_t p = 2;
    while (p + 4 <= jpeg.size() && jpeg[p] == 0xFF) {
        if (jpeg[p + 1] == 0xFF) {  // fill byte
            ++p;
            continue;
        }
        const std::uint8_t code = jpeg[p + 1];
        if (code == 0xD9) break;
        const std::size_t length = std::size_t(jpeg[p + 2]) << 8 | jpeg[p + 3];
        if (length < 2 || p + 2 + length > jpeg.size()) break;
        out.push_back({code, Bytes(jpeg.begin() + p + 4, jpeg.begin() + p + 2 + length)});
        if (code == 0xDA) break;
        p += 2 + length;
    }
    return out;
}

namespace {

Bytes le(std::uint32_t v, int width) {
    Bytes b;
    for (int i = 0; i < width; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    return b;
}

}  // namespace

TiffEntry ascii(std::uint16_t tag, const std::string& s) {
    Bytes b = text(s);
    b.push_back(0);
    return {tag, 2, static_cast<std::uint32_t>(b.size()), b};
}
TiffEntry short_entry(std::uint16_t tag, std::uint16_t v) {
    return {tag, 3, 1, le(v, 2)};
}
TiffEntry long_entry(std::uint16_t tag, std::uint32_t v, std::uint16_t type) {
    return {tag, type, 1, le(v, 4)};
}
TiffEntry rational(std::uint16_t tag, std::uint32_t num, std::uint32_t den) {
    return {tag, 5, 1, le(num, 4) + le(den, 4)};
}
TiffEntry undefined(std::uint16_t tag, const Bytes& b) {
    return {tag, 7, static_cast<std::uint32_t>(b.size()), b};
}

namespace {

std::size_t ifd_size(const std::vector<TiffEntry>& entries) {
    std::size_t size = 2 + 12 * entries.size() + 4;
    for (const auto& e : entries)
        if (e.value.size() > 4) size += e.value.size() + (e.value.size() & 1);
    return size;
}

void put(Bytes& out, std::size_t at, const Bytes& b) {
    std::copy(b.begin(), b.end(), out.begin() + at);
}

void write_ifd(Bytes& out, std::size_t at, std::vector<TiffEntry> entries, std::uint32_t next) {
    std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.tag < b.tag; });
    put(out, at, le(static_cast<std::uint32_t>(entries.size()), 2));
    std::size_t value_at = at + 2 + 12 * entries.size() + 4;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const auto& e = entries[i];
        const std::size_t entry = at + 2 + 12 * i;
        put(out, entry, le(e.tag, 2) + le(e.type, 2) + le(e.count, 4));
        if (e.value.size() <= 4) {
            put(out, entry + 8, e.value);
        } else {
            put(out, entry + 8, le(static_cast<std::uint32_t>(value_at), 4));
            put(out, value_at, e.value);
            value_at += e.value.size() + (e.value.size() & 1);
        }
    }
    put(out, at + 2 + 12 * entries.size(), le(next, 4));
}

}  // namespace

Bytes build_tiff(const TiffSpec& layout) {
    std::vector<TiffEntry> ifd0 = layout.ifd0;
    // Pointers take a place in IFD0 first, so that its size is known.
    if (!layout.exif.empty()) ifd0.push_back(long_entry(0x8769, 0));
    if (!layout.gps.empty()) ifd0.push_back(long_entry(0x8825, 0));
    const std::size_t ifd0_at = 8;
    const std::size_t exif_at = ifd0_at + ifd_size(ifd0);
    const std::size_t gps_at = exif_at + (layout.exif.empty() ? 0 : ifd_size(layout.exif));
    const std::size_t ifd1_at = gps_at + (layout.gps.empty() ? 0 : ifd_size(layout.gps));
    const std::size_t total = ifd1_at + (layout.ifd1.empty() ? 0 : ifd_size(layout.ifd1));
    for (auto& e : ifd0) {
        if (e.tag == 0x8769) e.value = le(static_cast<std::uint32_t>(exif_at), 4);
        if (e.tag == 0x8825) e.value = le(static_cast<std::uint32_t>(gps_at), 4);
    }
    Bytes out(total, 0);
    put(out, 0, text("II") + le(42, 2) + le(8, 4));
    write_ifd(out, ifd0_at, ifd0, layout.ifd1.empty() ? 0 : static_cast<std::uint32_t>(ifd1_at));
    if (!layout.exif.empty()) write_ifd(out, exif_at, layout.exif, 0);
    if (!layout.gps.empty()) write_ifd(out, gps_at, layout.gps, 0);
    if (!layout.ifd1.empty()) write_ifd(out, ifd1_at, layout.ifd1, 0);
    return out;
}

Bytes exif_app1(const Bytes& tiff) {
    return segment(0xE1, text(std::string("Exif\0\0", 6)) + tiff);
}

LogCapture::LogCapture(std::string_view target)
    : logger_(log::get(target)), sink_(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(64)) {
    sink_->set_pattern("%v");
    logger_->sinks().push_back(sink_);
}

LogCapture::~LogCapture() {
    auto& sinks = logger_->sinks();
    sinks.erase(std::remove(sinks.begin(), sinks.end(), sink_), sinks.end());
}

std::vector<std::string> LogCapture::lines() const {
    return sink_->last_formatted();
}

}  // namespace norvelle::jpeg_test
