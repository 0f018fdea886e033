#pragma once
// Helpers for the preview-extraction tests: sample files, scratch folders,
// external tools, and small JPEG and TIFF pieces built byte by byte.
#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace norvelle::jpeg_test {

using Bytes = std::vector<std::uint8_t>;

// The shared sample folder (NORVELLE_SAMPLES, else next to the source tree).
// Fails the current test with a clear message and returns an empty path when
// it is missing.
std::filesystem::path samples_dir();
// A fresh folder for generated fixtures inside the build folder.
std::filesystem::path scratch_dir(const std::string& name);

Bytes read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, const Bytes& bytes);

struct CommandResult {
    int status = -1;
    std::string output;  // standard output and standard error together
};
CommandResult run(const std::string& command);
std::string quote(const std::filesystem::path& path);
// The EXIF of `jpeg` as exiv2 prints it (key to interpreted value), written
// through a scratch file named after `name`.
std::map<std::string, std::string> exiv2_values(const Bytes& jpeg, const std::string& name);

// --- JPEG pieces -----------------------------------------------------------

Bytes operator+(Bytes a, const Bytes& b);
Bytes bytes(std::initializer_list<int> values);
Bytes text(const std::string& s);
// FF code, big-endian length (payload + 2), payload.
Bytes segment(std::uint8_t code, const Bytes& payload);
// A start-of-frame segment (baseline unless `code` says otherwise), three components.
Bytes frame(std::uint16_t width, std::uint16_t height, std::uint8_t code = 0xC0);
// A stream that is only structure: SOI, APP0, SOF, SOS, some entropy bytes
// (with a stuffed byte and a restart marker), EOI. Not decodable.
Bytes header_only_jpeg(std::uint16_t width, std::uint16_t height, const Bytes& extra_segments = {});

struct Picture {
    int width = 0;
    int height = 0;
    int components = 0;  // 1 grey, 3 RGB
    Bytes pixels;        // row after row
    const std::uint8_t* at(int x, int y) const {
        return pixels.data() + (std::size_t(y) * width + x) * components;
    }
};
// A real JPEG, encoded 4:4:4 with libjpeg. components 1 (grey), 3 (RGB) or 4
// (CMYK); progressive in libjpeg's usual scans (ten for colour) when asked.
Bytes encode_jpeg(const Picture& picture, int quality = 100, bool progressive = false);
Picture make_picture(int width, int height, int components,
                     const std::function<void(int x, int y, std::uint8_t* px)>& paint);
// Decodes with libjpeg to grey or RGB; fails the test when it cannot.
Picture decode_jpeg(const Bytes& jpeg);
// `jpeg` with `segments` inserted directly after its SOI.
Bytes insert_after_soi(const Bytes& jpeg, const Bytes& segments);
// The header segments up to SOS as (code, payload) pairs.
struct HeaderSegment {
    std::uint8_t code;
    Bytes payload;
};
std::vector<HeaderSegment> header_segments(const Bytes& jpeg);

// --- TIFF pieces (little-endian, as most cameras write) --------------------

struct TiffEntry {
    std::uint16_t tag;
    std::uint16_t type;
    std::uint32_t count;
    Bytes value;  // little-endian elements
};
TiffEntry ascii(std::uint16_t tag, const std::string& s);
TiffEntry short_entry(std::uint16_t tag, std::uint16_t v);
TiffEntry long_entry(std::uint16_t tag, std::uint32_t v, std::uint16_t type = 4);
TiffEntry rational(std::uint16_t tag, std::uint32_t num, std::uint32_t den);
TiffEntry undefined(std::uint16_t tag, const Bytes& b);

// IFD0 with optional Exif and GPS sub-IFDs and an optional IFD1; pointers are
// added by the builder.
struct TiffSpec {
    std::vector<TiffEntry> ifd0, exif, gps, ifd1;
};
Bytes build_tiff(const TiffSpec& layout);
// "Exif\0\0" + TIFF as an APP1 segment.
Bytes exif_app1(const Bytes& tiff);

// --- log capture ------------------------------------------------------------

// Collects what the logger of `target` writes while it lives.
class LogCapture {
  public:
    explicit LogCapture(std::string_view target);
    ~LogCapture();
    std::vector<std::string> lines() const;

  private:
    std::shared_ptr<spdlog::logger> logger_;
    std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
};

}  // namespace norvelle::jpeg_test
