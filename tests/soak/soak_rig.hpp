#pragma once
// The rig the reliability suite runs on: the headless host with the FTP
// service started and forwarding on to a real station (pyftpdlib), a pool of
// real camera files and generated pictures, and cameras that upload them.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "jpeg_extractor/extract_preview.hpp"
#include "support/expect_ok.hpp"
#include "support/headless.hpp"
#include "support/process.hpp"
#include "support/samples.hpp"
#include "support/stations.hpp"
#include "support/temp_dir.hpp"

namespace norvelle::test::soak {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

inline bool long_form() {
    return std::getenv("NORVELLE_SOAK") != nullptr;
}

inline fs::path samples() {
    return samples_dir();
}

// Samples with no usable preview are retried for as long as the service runs,
// so they never reach an outcome; the load counts only pictures that can.
inline bool has_preview(const fs::path& file) {
    const std::string bytes = read_file(file);
    std::string ext = file.extension().string().substr(1);
    for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    auto preview = norvelle::jpeg_extractor::extract_preview(
        std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()),
        ext);
    return preview.has_value();
}

inline const char* kUser = "camera";
inline const char* kPassword = "shutter-7";

// Real RAW and JPEG samples (the well-formed ones), plus `generated` distinct
// JPEGs made here. Each entry is a file on disk. The short form leaves out the
// few samples of several megabytes, whose decoding under the sanitizers would
// take most of its time.
inline std::vector<fs::path> picture_pool(const fs::path& dir, int generated) {
    const std::uintmax_t largest = long_form() ? 8'000'000 : 1'000'000;
    std::vector<fs::path> pool;
    for (const char* group : {"raw", "jpeg"})
        for (const auto& e : fs::recursive_directory_iterator(samples() / group))
            if (e.is_regular_file() && e.file_size() < largest && has_preview(e.path()))
                pool.push_back(e.path());
    fs::create_directories(dir / "generated");
    auto made = run_process({"convert", "-size", "1600x1200", "gradient:teal-orange", "-quality", "88",
                             (dir / "generated" / "base.jpg").string()});
    EXPECT_EQ(made.exit_code, 0) << made.output;
    const std::string base = read_file(dir / "generated" / "base.jpg");
    for (int i = 0; i < generated; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "GEN_%04d.JPG", i);
        // Bytes after the end marker make each picture distinct; they travel unchanged.
        write_file(dir / "generated" / name, base + "generated " + std::to_string(i));
        pool.push_back(dir / "generated" / name);
    }
    return pool;
}

class Rig {
  public:
    explicit Rig(const fs::path& dir, bool with_station = true) : dir_(dir) {
        fs::create_directories(dir / "station");
        fs::create_directories(dest());
        if (with_station) start_station();
        port_ = free_port();
        start_host();
    }

    // A station on `port` (0: a free one), cutting `drop_rate` of the uploads.
    void start_station(unsigned short port = 0, double drop_rate = 0) {
        station_ = std::make_unique<Station>(dir_ / "station", "viewer", "secret", port, drop_rate);
        ASSERT_TRUE(station_->ready());
    }
    void stop_station() { station_.reset(); }

    void start_host() {
        host_ = std::make_unique<HeadlessHost>(HeadlessHost::Env{{"XDG_DATA_HOME", (dir_ / "data").string()},
                                                                 {"HOME", (dir_ / "home").string()},
                                                                 {"DISPLAY", ""}});
    }
    // Settings, credentials and forwarding, then the FTP service.
    void configure_and_start(unsigned short station_port) {
        ok("set_port", {{"port", port_}});
        ok("set_dest_folder", {{"folder", dest().string()}});
        ok("save_password", {{"password", kPassword}});
        ok("set_credentials", {{"username", kUser}, {"password", kPassword}});
        ok("set_forward_settings",
           {{"ip", "127.0.0.1"}, {"port", station_port}, {"username", "viewer"}, {"enabled", true}});
        ok("set_forward_password", {{"password", "secret"}});
        ok("start_server");
    }
    void configure_and_start() { configure_and_start(station_->port()); }

    json ok(const std::string& command, json args = json::object()) {
        return expect_ok(*host_, command, std::move(args), 60s);
    }
    std::vector<json> events(const std::string& name) { return host_->payloads(name); }

    // Forward entries that end a job (not "sending" or "retrying"), by source name.
    std::map<std::string, std::vector<json>> forward_outcomes() {
        std::map<std::string, std::vector<json>> by_source;
        for (const auto& e : events("forward-log-added")) {
            const std::string status = e.value("status", "");
            if (status == "sending" || status == "retrying") continue;
            by_source[e.value("source_filename", "")].push_back(e);
        }
        return by_source;
    }

    // Waits until `n` uploads have a receive entry and an outcome of forwarding.
    bool wait_settled(std::size_t n, std::chrono::seconds timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            if (events("transfer-log-added").size() >= n && forward_outcomes().size() >= n) return true;
            std::this_thread::sleep_for(100ms);
        }
        return false;
    }

    // Peak resident memory of the host so far, in MiB.
    double peak_rss_mib() const {
        std::string status = read_file(fs::path("/proc") / std::to_string(host_->pid()) / "status");
        auto at = status.find("VmHWM:");
        return at == std::string::npos ? 0 : std::stod(status.substr(at + 6)) / 1024.0;
    }

    // The longest time from a stored file's last write to its receive event.
    double longest_event_delay_ms() {
        auto all = host_->events();
        auto times = host_->event_times();
        double worst = 0;
        for (std::size_t i = 0; i < all.size(); ++i) {
            if (all[i]["event"] != "transfer-log-added") continue;
            const fs::path file = dest() / all[i]["payload"].value("filename", "");
            std::error_code ec;
            const auto written = fs::last_write_time(file, ec);
            if (ec) continue;
            const auto written_sys = std::chrono::file_clock::to_sys(written);
            worst =
                std::max(worst, std::chrono::duration<double, std::milli>(times[i] - written_sys).count());
        }
        return worst;
    }

    HeadlessHost& host() { return *host_; }
    void kill_host() { host_.reset(); }
    Station& station() { return *station_; }
    unsigned short port() const { return port_; }
    fs::path dest() const { return dir_ / "home" / "Pictures"; }
    fs::path station_dir() const { return dir_ / "station"; }
    fs::path data_dir() const { return dir_ / "data" / "jp.quorlis.norvelle"; }

  private:
    fs::path dir_;
    std::unique_ptr<Station> station_;
    std::unique_ptr<HeadlessHost> host_;
    unsigned short port_ = 0;
};

// One camera's files: copies of pool pictures under names no other camera uses.
inline std::vector<fs::path> camera_files(const fs::path& dir, int camera, int count,
                                          const std::vector<fs::path>& pool) {
    const fs::path folder = dir / ("camera" + std::to_string(camera));
    fs::create_directories(folder);
    std::vector<fs::path> files;
    for (int i = 0; i < count; ++i) {
        const fs::path& source = pool[(static_cast<std::size_t>(camera) * 7 + i) % pool.size()];
        char prefix[32];
        std::snprintf(prefix, sizeof prefix, "C%d_%04d_", camera, i);
        const fs::path target = folder / (prefix + source.filename().string());
        fs::copy_file(source, target, fs::copy_options::overwrite_existing);
        files.push_back(target);
    }
    return files;
}

// Uploads the files in one session, with Python's ftplib or with curl.
inline ProcessResult upload(bool with_curl, unsigned short port, const std::vector<fs::path>& files) {
    std::vector<std::string> argv;
    if (with_curl) {
        argv = {"curl", "-sS", "--user", std::string(kUser) + ":" + kPassword};
        for (const auto& f : files) {
            argv.push_back("-T");
            argv.push_back(f.string());
            argv.push_back("ftp://127.0.0.1:" + std::to_string(port) + "/");
        }
    } else {
        argv = {"/usr/bin/python3",
                (support_dir() / "camera.py").string(),
                "127.0.0.1",
                std::to_string(port),
                kUser,
                kPassword};
        for (const auto& f : files) argv.push_back("stor:" + f.string() + ":" + f.filename().string());
    }
    return run_process(argv, std::chrono::minutes(30));
}

// Checks that every uploaded file arrived whole, has one receive entry and one
// forwarding outcome, and that the station holds one copy per completed job.
inline void expect_nothing_lost(Rig& rig, const std::vector<fs::path>& uploaded) {
    std::map<std::string, int> received;
    for (const auto& e : rig.events("transfer-log-added")) ++received[e.value("filename", "")];
    const auto outcomes = rig.forward_outcomes();
    std::size_t completed = 0;
    for (const auto& f : uploaded) {
        const std::string name = f.filename().string();
        EXPECT_EQ(read_file(rig.dest() / name), read_file(f)) << name << " did not arrive whole";
        EXPECT_EQ(received[name], 1) << name << " receive entries";
        auto o = outcomes.find(name);
        ASSERT_NE(o, outcomes.end()) << name << " has no forwarding outcome";
        EXPECT_EQ(o->second.size(), 1u) << name << " forwarding outcomes: " << json(o->second).dump();
        if (o->second.front().value("status", "") == "completed") ++completed;
    }
    EXPECT_EQ(received.size(), uploaded.size());
    std::size_t at_station = 0;
    for (const auto& e : fs::directory_iterator(rig.station_dir()))
        if (e.is_regular_file()) ++at_station;
    EXPECT_EQ(at_station, completed) << "the station holds a copy that no completed job accounts for";
}

}  // namespace norvelle::test::soak
