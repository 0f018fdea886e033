// One history change (confirm + save) at 1,000, 10,000 and 100,000 records,
// against the floor measured in the same run: writing the same number of bytes
// to a new file with one fsync and a rename. Then snapshot throughput (read +
// FNV-1a) of a 100 MB file against a plain read of the same file.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <vector>

#include "history/transfer_history.hpp"

using namespace norvelle;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Takes a copy, so sorting leaves the caller's samples in order. The vector must not be empty.
// With an odd count the result is a real sample: index 7 of 15, index 3 of 7.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

double ms_since(Clock::time_point t) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

// Builds n records with distinct, zero-padded paths, so that the serialized size grows about
// evenly with n.
TransferHistory::Records make_records(std::size_t n) {
    TransferHistory::Records records;
    for (std::size_t i = 0; i < n; ++i) {
        char name[96];
        std::snprintf(name, sizeof name, "/home/photographer/Pictures/2026-12-14/DCIM/100CANON/IMG_%06zu.CR3",
                      i);
        // The values vary with i so that the records are not all alike. The third field stays
        // below one billion: i = 12,345 gives 1,234,500.
        Record r{
            FileVersion{28'000'000 + i, 1'765'000'000 + i,
                        static_cast<std::uint32_t>(i * 100 % 1'000'000'000), 0x9e3779b97f4a7c15ULL * (i + 1)},
            true, true, i % 3 != 0, std::nullopt};
        // Every second record carries a reservation, so the file mixes short and long entries.
        if (i % 2)
            r.reservation =
                Reservation{EndpointId{"192.168.1.20", 2121, "viewer"}, "IMG_" + std::to_string(i) + ".jpg"};
        records.emplace(name, r);
    }
    return records;
}

// The floor: the same bytes to a new file, one fsync, one rename.
double floor_ms(const fs::path& dir, const std::string& bytes, int round) {
    // O_EXCL below fails on an existing name, so each round uses its own; the rename then takes
    // that name away again and replaces the previous floor.json.
    const fs::path tmp = dir / ("floor-" + std::to_string(round) + ".tmp");
    const auto t = Clock::now();
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    std::size_t done = 0;
    while (done < bytes.size())
        done += static_cast<std::size_t>(::write(fd, bytes.data() + done, bytes.size() - done));
    ::fsync(fd);
    ::close(fd);
    ::rename(tmp.c_str(), (dir / "floor.json").c_str());
    return ms_since(t);
}

// Runs a coroutine from ordinary code and blocks until its result or exception arrives through the
// promise. Call it from a thread outside the runtime, because the calling thread can do nothing
// else meanwhile. When e is set, v carries no result and is ignored.
template <class T>
T run(rt::Runtime& runtime, rt::Task<T> task) {
    std::promise<T> done;
    auto f = done.get_future();
    rt::asio::co_spawn(
        rt::asio::make_strand(runtime.executor()), std::move(task),
        [&](std::exception_ptr e, T v) { e ? done.set_exception(e) : done.set_value(std::move(v)); });
    return f.get();
}

}  // namespace

int main(int argc, char** argv) {
    const fs::path base = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path();
    const fs::path dir = base / ("norvelle-history-bench-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    rt::Runtime runtime(1, 2);
    constexpr int kRounds = 15;

    std::printf("history change (confirm + save) against the floor (same bytes, one fsync, one rename)\n");
    std::printf("%10s %12s %12s %12s %8s\n", "records", "file bytes", "ours ms", "floor ms", "ratio");
    for (std::size_t n : {1'000u, 10'000u, 100'000u}) {
        const fs::path folder = dir / std::to_string(n);
        fs::create_directories(folder);
        {
            // The stream is a temporary that closes with its statement, so the file is complete
            // before load and file_size look at it. The inner block frees the text before the
            // timing.
            auto text = TransferHistory::serialize(make_records(n));
            std::ofstream(folder / kHistoryFileName) << *text;
        }
        auto history = *TransferHistory::load(folder, runtime.blocking_pool());
        std::vector<double> ours, floor;
        // Measured before the rounds, so the floor writes the size of the generated file each
        // time.
        const std::size_t bytes = fs::file_size(folder / kHistoryFileName);
        const std::string same_size(bytes, 'x');
        for (int i = 0; i < kRounds; ++i) {
            // The path stays the same while size and last field change with i, so every round
            // confirms a different version.
            const FileVersion v{static_cast<std::uint64_t>(1000 + i), 1, 2, static_cast<std::uint64_t>(i)};
            // Interleaved, so both see the same state of the disk.
            auto t = Clock::now();
            if (!history->confirm("/home/photographer/Pictures/new.CR3", v, true)) return 1;
            ours.push_back(ms_since(t));
            floor.push_back(floor_ms(folder, same_size, i));
        }
        const double o = median(ours), f = median(floor);
        std::printf("%10zu %12zu %12.2f %12.2f %8.2f\n", n, bytes, o, f, o / f);
    }

    // Snapshot throughput of a 100 MB file against a plain read.
    const fs::path big = dir / "big.cr3";
    {
        std::vector<char> data(100'000'000);
        // The product alone would repeat every 256 bytes. The shifted term adds 1 per 512 bytes:
        // byte 0 is 0 and byte 512 is 1.
        for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 131 + (i >> 9));
        std::ofstream(big, std::ios::binary).write(data.data(), static_cast<std::streamsize>(data.size()));
    }
    // This folder has no history file of its own, since those above lie in one subfolder per
    // record count.
    auto history = *TransferHistory::load(dir, runtime.blocking_pool());
    std::vector<double> snap_ms, read_ms, hash_ms;
    // Allocated and zeroed once outside the loop, so the plain read is not charged for first
    // touching the memory.
    std::vector<char> buffer(100'000'000);
    for (int i = 0; i < 7; ++i) {
        auto t = Clock::now();
        auto snap = run(runtime, history->snapshot(big));
        snap_ms.push_back(ms_since(t));
        if (!snap) return 1;
        t = Clock::now();
        const int fd = ::open(big.c_str(), O_RDONLY);
        std::size_t got = 0;
        ssize_t k;
        // A read may return less than asked, hence the loop. Once the buffer is full the next call
        // asks for 0 bytes, returns 0 and ends it.
        while ((k = ::read(fd, buffer.data() + got, buffer.size() - got)) > 0)
            got += static_cast<std::size_t>(k);
        ::close(fd);
        read_ms.push_back(ms_since(t));
        t = Clock::now();
        // The volatile store keeps the compiler from dropping a hash whose value nobody uses.
        volatile std::uint64_t sink = fnv1a(buffer.data(), got);
        (void)sink;
        hash_ms.push_back(ms_since(t));
    }
    const double s = median(snap_ms), r = median(read_ms), h = median(hash_ms);
    // 100 MB is 0.1 GB, so 50 ms gives 0.1 / 0.05 = 2 GB/s.
    std::printf("\nsnapshot of 100 MB (read + FNV-1a): %.1f ms = %.2f GB/s\n", s, 0.1 / (s / 1000));
    std::printf("plain read:                        %.1f ms = %.2f GB/s   ratio ours/read %.2f\n", r,
                0.1 / (r / 1000), s / r);
    // The last ratio compares with reading and hashing in sequence: 60 ms against 20 + 50 ms gives
    // 0.86, and a value below 1 means ours beats the two separate passes.
    std::printf("FNV-1a alone over memory:          %.1f ms = %.2f GB/s   ratio ours/(read+hash) %.2f\n", h,
                0.1 / (h / 1000), s / (r + h));
    fs::remove_all(dir);
    return 0;
}
