// 200 previews of 3 MiB sent to a pyftpdlib station through transfer_job (each
// attempt opens its own connection, probes the name, uploads and verifies),
// against Python's ftplib opening a new session per file and only uploading,
// in the same run and to the same station.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>

#include "forwarding/forwarder.hpp"
#include "support/process.hpp"

using namespace norvelle;
using namespace norvelle::test;
namespace fs = std::filesystem;

// The first argument is not read; the second sets the number of files, 200 by default. Both
// clients send the same bytes under the same JPEG names: ftplib is given the folder of files on
// disk, while transfer_job gets the buffers in memory.
int main(int argc, char** argv) {
    const int kFiles = argc > 2 ? std::atoi(argv[2]) : 200;
    const std::size_t kSize = 3u << 20;
    const fs::path dir = fs::temp_directory_path() / ("norvelle-client-bench-" + std::to_string(::getpid()));
    const fs::path source = fs::path(NORVELLE_SOURCE_DIR_DEFAULT);
    fs::create_directories(dir / "station");
    fs::create_directories(dir / "files");

    // A fixed seed gives the same file contents on every run, so results from different runs
    // compare like with like.
    std::mt19937_64 random(7);
    std::vector<std::shared_ptr<const std::vector<std::uint8_t>>> previews;
    for (int i = 0; i < kFiles; ++i) {
        auto bytes = std::make_shared<std::vector<std::uint8_t>>(kSize);
        for (auto& b : *bytes) b = static_cast<std::uint8_t>(random());
        char name[32];
        std::snprintf(name, sizeof name, "IMG_%04d.jpg", i);
        // The temporary stream closes at the end of this statement, so the file is completely
        // written before any upload starts.
        std::ofstream(dir / "files" / name, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes->data()), static_cast<std::streamsize>(bytes->size()));
        // Only the pointer is stored. The jobs of both stations later share this one buffer, so
        // the previews are held in memory once.
        previews.push_back(bytes);
    }

    rt::Runtime runtime(1, 2);
    std::printf("%d previews of 3 MiB on 127.0.0.1, a new session per file\n", kFiles);
    std::printf("%-10s %14s %14s %8s\n", "station", "ours files/s", "ftplib files/s", "ratio");
    for (const std::string kind : {"pyftpdlib", "pure-ftpd"}) {
        // Station folder and history start empty for each kind, so neither names nor records left
        // by the first station affect the second.
        fs::remove_all(dir / "station");
        fs::create_directories(dir / "station");
        fs::remove_all(dir / "history");
        fs::create_directories(dir / "history");
        const unsigned short port = free_port();
        std::string user, password;
        std::unique_ptr<BackgroundProcess> station;
        if (kind == "pyftpdlib") {
            station = std::make_unique<BackgroundProcess>(
                std::vector<std::string>{"/usr/bin/python3", (source / "tests/support/station.py").string(),
                                         std::to_string(port), (dir / "station").string()});
        } else {
            user = "norvellestation";
            password = "station-pass-7391";
            station = std::make_unique<BackgroundProcess>(
                std::vector<std::string>{(source / "tests/support/peer_station.sh").string(), kind,
                                         std::to_string(port), (dir / "station").string(),
                                         (dir / "peers").string()},
                std::chrono::seconds(120));
        }
        // A station that does not start costs only its own row; the loop goes on to the next kind.
        if (!station->ready()) {
            std::printf("%-10s did not start\n", kind.c_str());
            continue;
        }
        auto history = *TransferHistory::load(dir / "history", runtime.blocking_pool());
        ServiceControl control;
        const ForwardEndpoint endpoint{"127.0.0.1", port, user, password};
        const std::vector<TcpEndpoint> addresses = {
            TcpEndpoint(rt::asio::ip::make_address("127.0.0.1"), port)};
        std::vector<ForwardJob> jobs;
        for (int i = 0; i < kFiles; ++i) {
            char name[32];
            std::snprintf(name, sizeof name, "IMG_%04d", i);
            // The last field only has to differ between files. The multiplier is odd, so i times
            // it modulo 2^64 never repeats: file 0 gets 0 and file 1 the constant itself.
            const FileVersion v{kSize * 3, 1, 0, static_cast<std::uint64_t>(i) * 0x9e3779b97f4a7c15ULL};
            const fs::path path = dir / "received" / (std::string(name) + ".CR3");
            (void)history->confirm(path, v, true);
            // Path and version are the ones just confirmed in the history, so each job refers to a
            // record that exists before the timed part begins.
            jobs.push_back(
                ForwardJob{std::string(name) + ".CR3", std::string(name) + ".jpg", path, previews[i], v});
        }
        // ftplib before and after ours: the mean of the two yardsticks.
        auto ftplib_seconds = [&] {
            std::vector<std::string> argv = {"/usr/bin/python3",
                                             (source / "bench/ftp_client/ftplib_upload.py").string(),
                                             "127.0.0.1", std::to_string(port), (dir / "files").string()};
            // The login is passed only when there is one; for pyftpdlib the script gets just
            // address, port and folder.
            if (!user.empty()) argv.insert(argv.end(), {user, password});
            auto r = run_process(argv, std::chrono::minutes(10));
            // The time is the number the script prints, not the duration of run_process, so it is
            // read from the start of the output.
            return std::atof(r.output.c_str());
        };
        const double ftplib_before = ftplib_seconds();
        const auto start = std::chrono::steady_clock::now();
        // Jobs run one after another on this thread, so the rate reflects the full cost of each
        // session with no overlap between files.
        for (const auto& job : jobs) {
            auto sent = transfer_job(job, endpoint, addresses, *history, control);
            if (!sent) {
                std::fprintf(stderr, "%s: transfer failed: %s\n", kind.c_str(), sent.error().message.c_str());
                return 1;
            }
        }
        const double ours = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        // The second ftplib run happens here, after ours has been timed, so a steady drift of the
        // machine weighs on both sides alike.
        const double ftplib = (ftplib_before + ftplib_seconds()) / 2;
        // A ratio above 1 means ours is faster: 200 files in 4 s against a mean of 5 s print 50.0,
        // 40.0 and 1.25.
        std::printf("%-10s %14.1f %14.1f %8.2f\n", kind.c_str(), kFiles / ours, kFiles / ftplib,
                    ftplib / ours);
    }
    std::printf(
        "ours: login, name probe, upload, SIZE check and two history saves; ftplib: login and upload only\n");
    fs::remove_all(dir);
    return 0;
}
