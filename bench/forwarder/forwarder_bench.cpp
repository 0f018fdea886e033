// Memory held by pending forwards: 1,000 jobs of 5 MB pass through the forward
// worker to a pyftpdlib station that is slower than the producer. The queue
// holds 8 jobs, so the resident size must stay flat near 10 jobs' worth
// (8 queued, 1 being sent, 1 waiting to be queued) however many pass through.
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>

#include "forwarding/forwarder.hpp"
#include "support/process.hpp"

using namespace norvelle;
using namespace norvelle::test;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

double resident_mib() {
    std::ifstream in("/proc/self/statm");
    long pages = 0, resident = 0;
    in >> pages >> resident;
    return resident * double(::sysconf(_SC_PAGESIZE)) / (1 << 20);
}

// Forwards to one station and counts the log entries.
class CountingHost final : public ForwardHost {
  public:
    explicit CountingHost(unsigned short port)
        : settings_{ForwardEndpoint{"127.0.0.1", port, "", ""}, true} {}
    rt::Task<ForwardSettings> forward_settings() override { co_return settings_; }
    rt::Task<void> add_forward_log(ForwardLogEntry) override {
        std::lock_guard lock(mutex_);
        ++entries_;
        changed_.notify_all();
        co_return;
    }
    void wait_for(std::size_t n, std::chrono::minutes timeout) {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, timeout, [&] { return entries_ >= n; });
    }

  private:
    const ForwardSettings settings_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::size_t entries_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
    const int kJobs = argc > 2 ? std::atoi(argv[2]) : 1000;
    const std::size_t kSize = 5'000'000;
    const fs::path dir =
        fs::temp_directory_path() / ("norvelle-forwarder-bench-" + std::to_string(::getpid()));
    fs::create_directories(dir / "station");
    const unsigned short port = free_port();
    auto station = std::make_unique<BackgroundProcess>(std::vector<std::string>{
        "/usr/bin/python3", (fs::path(NORVELLE_SOURCE_DIR_DEFAULT) / "tests/support/station.py").string(),
        std::to_string(port), (dir / "station").string()});
    if (!station->ready()) return 1;

    rt::Runtime runtime(2, 2);
    CountingHost host(port);
    auto history = *TransferHistory::load(dir / "history", runtime.blocking_pool());
    auto control = std::make_shared<ServiceControl>();
    auto queue = std::make_shared<ForwardQueue>(runtime.executor(), kForwardQueueSize);
    auto worker = rt::TaskHandle::spawn(
        runtime.executor(),
        run_forward_worker(ForwardWorker{host, runtime.blocking_pool(), std::make_shared<rt::WakeupSignal>(),
                                         control, history, queue}),
        "forward worker");
    const double before = resident_mib();
    double peak = before;
    std::vector<double> samples;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kJobs; ++i) {
        auto bytes = std::make_shared<std::vector<std::uint8_t>>(kSize, static_cast<std::uint8_t>(i));
        const fs::path path = dir / "received" / ("IMG_" + std::to_string(i) + ".CR3");
        const FileVersion v{kSize, 1, 0, static_cast<std::uint64_t>(i) + 1};
        (void)history->confirm(path, v, true);
        ForwardJob job{path.filename().string(), "IMG_" + std::to_string(i) + ".jpg", path, std::move(bytes),
                       v};
        // The producer waits for a free place, as the intake's retry does.
        while (!queue->offer(std::move(job))) std::this_thread::sleep_for(2ms);
        peak = std::max(peak, resident_mib());
        if ((i + 1) % (kJobs / 10) == 0) samples.push_back(resident_mib());
        std::this_thread::sleep_for(0ms);
        // Remove what the station received, so its disk does not fill.
        if (i % 50 == 0)
            for (const auto& e : fs::directory_iterator(dir / "station")) fs::remove(e.path());
    }
    host.wait_for(static_cast<std::size_t>(kJobs), std::chrono::minutes(10));
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    control->stop();
    std::printf("%d jobs of %.0f MB through the forward worker in %.1f s (%.0f MB/s)\n", kJobs, kSize / 1e6,
                seconds, kJobs * kSize / 1e6 / seconds);
    std::printf("resident size: %.0f MiB before, peak %.0f MiB; at every tenth of the run:", before, peak);
    for (double s : samples) std::printf(" %.0f", s);
    std::printf(" MiB\n");
    std::printf("growth %.0f MiB against the bound of 10 jobs = %.0f MiB: ratio %.2f\n", peak - before,
                10 * kSize / double(1 << 20), (peak - before) / (10 * kSize / double(1 << 20)));
    station.reset();
    fs::remove_all(dir);
    std::fflush(stdout);
    std::_Exit(0);  // the worker's runtime is not torn down: nothing of it is needed any more
}
