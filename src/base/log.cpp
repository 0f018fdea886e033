#include "base/log.hpp"

#include <spdlog/cfg/helpers.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <system_error>

namespace norvelle::log {
namespace {

namespace fs = std::filesystem;

// A log file that moves aside when it is full. The streams take the path as
// the system spells it (UTF-16 on Windows), so a user name in any script works.
class RotatingFile final : public spdlog::sinks::base_sink<std::mutex> {
  public:
    RotatingFile(fs::path file, std::uint64_t max_bytes, int keep)
        : file_(std::move(file)), max_bytes_(max_bytes), keep_(keep) {}

    Status open() {
        std::error_code ec;
        if (file_.has_parent_path()) {
            fs::create_directories(file_.parent_path(), ec);
            if (ec) return fail(ec.message());
            make_private(file_.parent_path());
        }
        out_.open(file_, std::ios::binary | std::ios::app);
        if (!out_) return fail("cannot open the log file for writing");
        make_private(file_);
        written_ = fs::file_size(file_, ec);
        if (ec) written_ = 0;
        return {};
    }

  protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        spdlog::memory_buf_t line;
        formatter_->format(msg, line);
        if (written_ > 0 && written_ + line.size() > max_bytes_) rotate();
        // A write that failed (a full or read-only disk) leaves the stream
        // failed; each line tries the file again, so logging comes back with the disk.
        if (!out_) reopen(std::ios::app);
        if (!out_) return;
        out_.write(line.data(), static_cast<std::streamsize>(line.size()));
        out_.flush();
        written_ += line.size();
    }
    void flush_() override { out_.flush(); }

  private:
    fs::path numbered(int n) const {
        if (n == 0) return file_;
        fs::path p = file_;
        return p.replace_filename(
            file_.stem().concat("." + std::to_string(n)).concat(file_.extension().native()));
    }

    // The oldest goes, each other moves up one, the current one becomes .1 and a
    // new one starts. When the current file cannot move (another program holds
    // it open on Windows), writing goes on in it, and the next try comes only
    // after another full file's worth, so older files are not shifted away line
    // after line.
    void rotate() {
        out_.close();
        std::error_code ec;
        fs::remove(numbered(keep_ - 1), ec);
        for (int n = keep_ - 2; n >= 0; --n) fs::rename(numbered(n), numbered(n + 1), ec);
        const bool moved = !fs::exists(file_, ec);
        reopen(moved ? std::ios::trunc : std::ios::app);
        written_ = 0;
    }

    void reopen(std::ios::openmode mode) {
        out_.close();
        out_.clear();
        out_.open(file_, std::ios::binary | mode);
        if (out_) make_private(file_);
    }

    // The log names cameras' addresses, user names and files: it is the
    // user's alone, like the settings, whatever the umask. (On Windows the
    // folder below the user's profile is private already.)
    static void make_private(const fs::path& p) {
#ifndef _WIN32
        std::error_code ec;
        const bool folder = fs::is_directory(p, ec);
        fs::permissions(p, folder ? fs::perms::owner_all : fs::perms::owner_read | fs::perms::owner_write,
                        ec);
#else
        (void)p;
#endif
    }

    fs::path file_;
    std::uint64_t max_bytes_;
    int keep_;
    std::ofstream out_;
    std::uint64_t written_ = 0;
};

struct Config {
    std::once_flag once;
    std::mutex mutex;
    // Every logger writes here; the file joins it later without touching the loggers.
    std::shared_ptr<spdlog::sinks::dist_sink_mt> sink = std::make_shared<spdlog::sinks::dist_sink_mt>();
};

Config& config() {
    static Config c;
    return c;
}

void configure(Sink sink) {
    auto& c = config();
    std::call_once(c.once, [&] {
        if (sink == Sink::Stderr)
            c.sink->add_sink(std::make_shared<spdlog::sinks::stderr_sink_mt>());
        else
            c.sink->add_sink(std::make_shared<spdlog::sinks::stdout_sink_mt>());
        spdlog::set_level(spdlog::level::info);
        if (const char* filter = std::getenv(kFilterVariable)) spdlog::cfg::helpers::load_levels(filter);
    });
}

}  // namespace

void init(Sink sink) {
    configure(sink);
}

Status add_file(const fs::path& file, std::uint64_t max_bytes, int keep) {
    auto sink = std::make_shared<RotatingFile>(file, max_bytes, keep < 1 ? 1 : keep);
    if (auto opened = sink->open(); !opened) return opened;
    configure(Sink::Stdout);
    config().sink->add_sink(std::move(sink));
    return {};
}

std::shared_ptr<spdlog::logger> get(std::string_view target) {
    configure(Sink::Stdout);
    auto& c = config();
    std::lock_guard lock(c.mutex);
    std::string name(target);
    if (auto existing = spdlog::get(name)) return existing;
    auto logger = std::make_shared<spdlog::logger>(name, c.sink);
    // Registering applies the level the environment filter gave this name.
    spdlog::initialize_logger(logger);
    return logger;
}

}  // namespace norvelle::log
