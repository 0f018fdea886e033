// Candidate scan speed over 100 MB of sensor-like data holding no JPEG,
// against a plain read of the same buffer (the memory-bandwidth floor).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "base/log.hpp"
#include "jpeg_extractor/extract_preview.hpp"

namespace {

constexpr std::size_t kSize = std::size_t{100} << 20;

// Random bytes (so 0xFF turns up once in 256, as in compressed sensor data)
// with every FF D8 FF broken up.
const std::vector<std::uint8_t>& no_jpeg_buffer() {
    // Built on the first call and then shared by both benchmarks. Each fetches it before its
    // timing loop, so the construction is not measured.
    static const std::vector<std::uint8_t> buffer = [] {
        std::vector<std::uint8_t> b(kSize);
        std::mt19937_64 random(42);
        for (std::size_t i = 0; i + 8 <= b.size(); i += 8) {
            const std::uint64_t v = random();
            std::memcpy(b.data() + i, &v, 8);
        }
        // Must run after the fill. Changing D8 to D7 breaks the marker and cannot form a new one;
        // a match needs three bytes, so the last two positions need no check.
        for (std::size_t i = 0; i + 2 < b.size(); ++i)
            if (b[i] == 0xFF && b[i + 1] == 0xD8) b[i + 1] = 0xD7;
        return b;
    }();
    return buffer;
}

void BM_ScanWithoutJpeg(benchmark::State& state) {
    const auto& buffer = no_jpeg_buffer();
    for (auto _ : state) {
        auto result = norvelle::jpeg_extractor::extract_preview(std::span<const std::uint8_t>(buffer), "orf");
        benchmark::DoNotOptimize(result);
        // Failure is the expected result here. A preview would mean the scan stopped early, making
        // the time meaningless, so the run is reported as an error.
        if (result) state.SkipWithError("found a JPEG where there is none");
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * buffer.size()));
}
// UseRealTime also appends "/real_time" to the benchmark's name, which the lookup in Finalize
// relies on.
BENCHMARK(BM_ScanWithoutJpeg)->Unit(benchmark::kMillisecond)->UseRealTime();

// Peer: one read of every byte, summed as 64-bit words.
void BM_PlainRead(benchmark::State& state) {
    const auto& buffer = no_jpeg_buffer();
    for (auto _ : state) {
        std::uint64_t sum = 0;
        const std::uint8_t* p = buffer.data();
        for (std::size_t i = 0; i + 8 <= buffer.size(); i += 8) {
            std::uint64_t v;
            std::memcpy(&v, p + i, 8);
            sum += v;
        }
        // Without this the sum would be unused and the compiler could remove the whole loop.
        benchmark::DoNotOptimize(sum);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * buffer.size()));
}
BENCHMARK(BM_PlainRead)->Unit(benchmark::kMillisecond)->UseRealTime();

// Prints the usual table, but also keeps each benchmark's time so that the two can be compared
// once all have run.
class RatioReporter : public benchmark::ConsoleReporter {
  public:
    RatioReporter() : ConsoleReporter(OO_Tabular) {}
    void ReportRuns(const std::vector<Run>& runs) override {
        // The adjusted time comes in the benchmark's own unit. Dividing by 1e3 gives seconds only
        // because both are registered in milliseconds.
        for (const auto& run : runs) seconds_[run.benchmark_name()] = run.GetAdjustedRealTime() / 1e3;
        ConsoleReporter::ReportRuns(runs);
    }
    void Finalize() override {
        ConsoleReporter::Finalize();
        // A benchmark left out by a filter yields 0 from the map, and the check below then skips
        // the summary.
        const double scan = seconds_["BM_ScanWithoutJpeg/real_time"];
        const double read = seconds_["BM_PlainRead/real_time"];
        if (scan > 0 && read > 0) {
            // kSize is 100 MiB, or 0.1049 GB, so a scan of 0.05 s prints as 2.10 GB/s.
            const double gb = static_cast<double>(kSize) / 1e9;
            std::printf(
                "scan of 100 MB without JPEG: %.2f GB/s; plain read: %.2f GB/s; scan takes %.2fx the plain "
                "read\n",
                gb / scan, gb / read, scan / read);
        }
    }

  private:
    std::map<std::string, double> seconds_;
};

}  // namespace

int main(int argc, char** argv) {
    // Set before the benchmarks run, so that messages on this log channel do not add to the
    // measured time.
    norvelle::log::get(norvelle::log::kJpegMetadata)->set_level(spdlog::level::off);
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
}
