// What a log thumbnail costs per picture, against decoding the picture whole
// with the same libjpeg-turbo, in the same run:
//  - the thumbnail of the Sony 6000x4000 camera JPEG as the program makes it
//    (the file's own 1616x1080 preview, decoded at 1/8);
//  - the thumbnail of the 6000x4000 stream alone (a JPEG with no smaller
//    preview: decoded at 1/8, which still reads all its entropy-coded data);
//  - the whole decode of that stream (the peer).
// Usage: jpeg_extractor_thumbnail_bench SONY_JPEG [benchmark options]
#include <benchmark/benchmark.h>
#include <jpeglib.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "base/log.hpp"
#include "jpeg_extractor/jpeg_markers.hpp"
#include "jpeg_extractor/thumbnail.hpp"

namespace {

std::vector<std::uint8_t> g_file;    // the camera JPEG with its appended preview
std::vector<std::uint8_t> g_stream;  // its 6000x4000 picture alone (up to its EOI)

void BM_ThumbnailOfTheCameraFile(benchmark::State& state) {
    for (auto _ : state) {
        auto t = norvelle::jpeg_extractor::make_thumbnail(g_file, "jpg");
        if (!t) state.SkipWithError(t.error().message.c_str());
        benchmark::DoNotOptimize(t);
    }
}
BENCHMARK(BM_ThumbnailOfTheCameraFile)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ThumbnailOfTheWholeStream(benchmark::State& state) {
    for (auto _ : state) {
        auto t = norvelle::jpeg_extractor::thumbnail_of_jpeg(g_stream, 1);
        if (!t) state.SkipWithError(t.error().message.c_str());
        benchmark::DoNotOptimize(t);
    }
}
BENCHMARK(BM_ThumbnailOfTheWholeStream)->Unit(benchmark::kMillisecond)->UseRealTime();

// libjpeg's defaults, every row into one picture buffer.
void BM_DecodeWhole(benchmark::State& state) {
    std::vector<unsigned char> pixels;
    for (auto _ : state) {
        jpeg_decompress_struct d{};
        jpeg_error_mgr errors{};
        d.err = jpeg_std_error(&errors);
        jpeg_create_decompress(&d);
        jpeg_mem_src(&d, g_stream.data(), static_cast<unsigned long>(g_stream.size()));
        jpeg_read_header(&d, TRUE);
        jpeg_start_decompress(&d);
        const std::size_t stride =
            std::size_t{d.output_width} * static_cast<std::size_t>(d.output_components);
        pixels.resize(stride * d.output_height);
        while (d.output_scanline < d.output_height) {
            JSAMPROW row = pixels.data() + std::size_t{d.output_scanline} * stride;
            jpeg_read_scanlines(&d, &row, 1);
        }
        jpeg_finish_decompress(&d);
        jpeg_destroy_decompress(&d);
        benchmark::DoNotOptimize(pixels.data());
    }
}
BENCHMARK(BM_DecodeWhole)->Unit(benchmark::kMillisecond)->UseRealTime();

class RatioReporter : public benchmark::ConsoleReporter {
  public:
    RatioReporter() : ConsoleReporter(OO_Tabular) {}
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& run : runs) ms_[run.benchmark_name()] = run.GetAdjustedRealTime();
        ConsoleReporter::ReportRuns(runs);
    }
    void Finalize() override {
        ConsoleReporter::Finalize();
        const double whole = ms_["BM_DecodeWhole/real_time"];
        const double file = ms_["BM_ThumbnailOfTheCameraFile/real_time"];
        const double stream = ms_["BM_ThumbnailOfTheWholeStream/real_time"];
        if (whole > 0 && file > 0 && stream > 0) {
            std::printf(
                "thumbnail of the 6000x4000 camera JPEG: %.1f ms; its whole decode: %.1f ms; "
                "%.1fx faster (goal: 8x)\n",
                file, whole, whole / file);
            std::printf(
                "thumbnail of the 6000x4000 stream alone (1/8 decode): %.1f ms; %.1fx faster than "
                "the whole decode\n",
                stream, whole / stream);
        }
    }

  private:
    std::map<std::string, double> ms_;
};

}  // namespace

int main(int argc, char** argv) {
    norvelle::log::get(norvelle::log::kJpegMetadata)->set_level(spdlog::level::off);
    benchmark::Initialize(&argc, argv);
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s SONY_JPEG [benchmark options]\n", argv[0]);
        return 2;
    }
    std::ifstream in(argv[1], std::ios::binary);
    g_file.assign(std::istreambuf_iterator<char>(in), {});
    // The picture's own stream: from its SOI to its EOI, without the appended preview.
    const auto end = norvelle::jpeg_extractor::find_jpeg_end(g_file, 0);
    if (!end.found) {
        std::fprintf(stderr, "%s: no complete JPEG picture\n", argv[1]);
        return 1;
    }
    g_stream.assign(g_file.begin(), g_file.begin() + static_cast<std::ptrdiff_t>(end.position + 2));
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
}
