// One history change at 1,000, 100,000 and 1,000,000 records, against the floor
// measured in the same run: appending a record-sized line to a file with one
// fsync, the least a durable change can cost. Then the opening of each history
// and the time its carrying over from the JSON file of earlier versions took
// (300,000 records among them), and snapshot throughput (read + FNV-1a) of a
// 100 MB file against a plain read of the same file.
//
//   history_bench [FOLDER] [SIZES...]   (default sizes 1000 100000 300000 1000000)
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <random>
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

std::string record_name(std::size_t i) {
    char name[96];
    std::snprintf(name, sizeof name, "/home/photographer/Pictures/2026-12-14/DCIM/100CANON/IMG_%07zu.CR3", i);
    return name;
}

// The history of a working photographer: everything received, logged and
// processed, every other picture with its reservation at the station.
TransferHistory::Records make_records(std::size_t n) {
    TransferHistory::Records records;
    for (std::size_t i = 0; i < n; ++i) {
        Record r{
            FileVersion{28'000'000 + i, 1'765'000'000 + i,
                        static_cast<std::uint32_t>(i * 100 % 1'000'000'000), 0x9e3779b97f4a7c15ULL * (i + 1)},
            true, true, true, std::nullopt};
        if (i % 2)
            r.reservation =
                Reservation{EndpointId{"192.168.1.20", 2121, "viewer"}, "IMG_" + std::to_string(i) + ".jpg"};
        records.emplace(record_name(i), r);
    }
    return records;
}

// The floor: a line of a record's size appended to a file, one fsync.
double floor_ms(int fd, const std::string& line) {
    const auto t = Clock::now();
    std::size_t done = 0;
    while (done < line.size())
        done += static_cast<std::size_t>(::write(fd, line.data() + done, line.size() - done));
    ::fsync(fd);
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
    std::vector<std::size_t> sizes;
    for (int i = 2; i < argc; ++i) sizes.push_back(std::stoul(argv[i]));
    if (sizes.empty()) sizes = {1'000, 100'000, 300'000, 1'000'000};
    const fs::path dir = base / ("norvelle-history-bench-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    rt::Runtime runtime(1, 2);
    constexpr int kRounds = 101;

    struct Row {
        std::size_t records;
        double import_s, open_ms, new_ms, mark_ms, floor_ms;
        std::uintmax_t bytes;
    };
    std::vector<Row> rows;
    std::mt19937_64 random(20270103);
    std::vector<std::shared_ptr<TransferHistory>> histories;
    for (std::size_t n : sizes) {
        const fs::path folder = dir / std::to_string(n);
        fs::create_directories(folder);
        {
            auto text = TransferHistory::serialize(make_records(n));
            std::ofstream(folder / kHistoryJsonName, std::ios::binary) << *text;
        }
        auto t = Clock::now();
        if (!TransferHistory::load(folder, runtime.blocking_pool())) return 1;
        Row row{n, ms_since(t) / 1000, 0, 0, 0, 0, fs::file_size(folder / kHistoryFileName)};
        // Opening as a start does, the file's pages in the system's cache as they are between runs.
        std::vector<double> opens;
        for (int i = 0; i < 9; ++i) {
            t = Clock::now();
            auto opened = TransferHistory::load(folder, runtime.blocking_pool());
            if (!opened) return 1;
            opens.push_back(ms_since(t));
        }
        row.open_ms = median(opens);
        rows.push_back(row);
        histories.push_back(*TransferHistory::load(folder, runtime.blocking_pool()));
    }

    // Round by round through every size and the floor, so all see the same
    // state of the disk and the same load on the machine: a new picture
    // confirmed, an old one's mark, a line appended.
    const int fd = ::open((dir / "floor.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    const std::string line(300, 'x');
    std::vector<std::vector<double>> fresh(sizes.size()), mark(sizes.size()), floor(sizes.size());
    for (int i = 0; i < kRounds; ++i) {
        for (std::size_t k = 0; k < sizes.size(); ++k) {
            auto& history = *histories[k];
            const FileVersion v{static_cast<std::uint64_t>(1000 + i), 1, 2, static_cast<std::uint64_t>(i)};
            auto t = Clock::now();
            if (!history.confirm("/home/photographer/Pictures/new/N_" + std::to_string(i) + ".CR3", v, true))
                return 1;
            fresh[k].push_back(ms_since(t));
            const std::size_t old = random() % sizes[k];
            t = Clock::now();
            if (!history.mark_receive_logged(record_name(old), 28'000'000 + old,
                                             0x9e3779b97f4a7c15ULL * (old + 1)))
                return 1;
            mark[k].push_back(ms_since(t));
            floor[k].push_back(floor_ms(fd, line));
        }
    }
    ::close(fd);
    for (std::size_t k = 0; k < sizes.size(); ++k) {
        rows[k].new_ms = median(fresh[k]);
        rows[k].mark_ms = median(mark[k]);
        rows[k].floor_ms = median(floor[k]);
    }
    histories.clear();

    std::printf("history change against the floor (a 300-byte line appended, one fsync), medians of %d\n",
                kRounds);
    std::printf("%10s %12s %10s %10s %10s %10s %9s %9s %10s\n", "records", "file bytes", "import s",
                "open ms", "new ms", "mark ms", "floor ms", "ratio", "vs first");
    for (const auto& r : rows) {
        const double worst = std::max(r.new_ms, r.mark_ms);
        const double first = std::max(rows.front().new_ms, rows.front().mark_ms);
        std::printf("%10zu %12ju %10.2f %10.2f %10.3f %10.3f %9.3f %9.2f %10.2f\n", r.records, r.bytes,
                    r.import_s, r.open_ms, r.new_ms, r.mark_ms, r.floor_ms, worst / r.floor_ms,
                    worst / first);
    }
    std::printf(
        "goals: ratio at most 2 at every size; the largest within 1.2 of the smallest (vs first); "
        "opening the largest at most 50 ms\n");

    // Snapshot throughput of a 100 MB file against a plain read.
    const fs::path big = dir / "big.cr3";
    {
        std::vector<char> data(100'000'000);
        for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 131 + (i >> 9));
        std::ofstream(big, std::ios::binary).write(data.data(), static_cast<std::streamsize>(data.size()));
    }
    auto history = *TransferHistory::load(dir, runtime.blocking_pool());
    std::vector<double> snap_ms, read_ms, hash_ms;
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
        while ((k = ::read(fd, buffer.data() + got, buffer.size() - got)) > 0)
            got += static_cast<std::size_t>(k);
        ::close(fd);
        read_ms.push_back(ms_since(t));
        t = Clock::now();
        volatile std::uint64_t sink = fnv1a(buffer.data(), got);
        (void)sink;
        hash_ms.push_back(ms_since(t));
    }
    const double s = median(snap_ms), r = median(read_ms), h = median(hash_ms);
    std::printf("\nsnapshot of 100 MB (read + FNV-1a): %.1f ms = %.2f GB/s\n", s, 0.1 / (s / 1000));
    std::printf("plain read:                        %.1f ms = %.2f GB/s   ratio ours/read %.2f\n", r,
                0.1 / (r / 1000), s / r);
    std::printf("FNV-1a alone over memory:          %.1f ms = %.2f GB/s   ratio ours/(read+hash) %.2f\n", h,
                0.1 / (h / 1000), s / (r + h));
    fs::remove_all(dir);
    return 0;
}
