#include "base/log.hpp"

#include <spdlog/cfg/helpers.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <system_error>

namespace norvelle::log {
namespace {

namespace fs = std::filesystem;

// A log file that moves aside when it is full. The path is the system's own
// spelling (UTF-16 on Windows), so a user name in any script works.
class RotatingFile final : public spdlog::sinks::base_sink<std::mutex> {
  public:
    RotatingFile(fs::path file, std::unique_ptr<AppendFile> out, std::uint64_t max_bytes, int keep)
        : file_(std::move(file)), out_(std::move(out)), max_bytes_(max_bytes), keep_(keep) {}

    Status open() {
        std::error_code ec;
        if (file_.has_parent_path()) {
            fs::create_directories(file_.parent_path(), ec);
            if (ec) return fail(ec.message());
            make_private_folder(file_.parent_path());
        }
        bool refused = false;
        if (auto why = out_->open(file_, refused); !why.empty()) {
            // Said here by the caller; a later refusal is said on standard error.
            said_refused_ = refused;
            return fail(why);
        }
        written_ = out_->size();
        return {};
    }

  protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        spdlog::memory_buf_t line;
        formatter_->format(msg, line);
        if (written_ > 0 && written_ + line.size() > max_bytes_) rotate();
        // A write that failed (a full or read-only disk) closes the file;
        // each line tries it again, so logging comes back with the disk.
        if (!out_->is_open()) reopen();
        if (!out_->is_open()) return;
        if (!out_->write(line.data(), line.size())) {
            out_->close();
            return;
        }
        written_ += line.size();
    }
    void flush_() override {}  // every line is written as it comes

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
    // after line. Renames and removals act on the names themselves: a link
    // among them moves or goes, what it leads to stays untouched.
    void rotate() {
        out_->close();
        std::error_code ec;
        fs::remove(numbered(keep_ - 1), ec);
        for (int n = keep_ - 2; n >= 0; --n) fs::rename(numbered(n), numbered(n + 1), ec);
        reopen();
        written_ = out_->is_open() ? out_->size() : 0;
        if (written_ >= max_bytes_) written_ = 0;
    }

    void reopen() {
        bool refused = false;
        const auto why = out_->open(file_, refused);
        if (why.empty() || !refused || said_refused_) return;
        // Through the console directly: a logger here would come back into this sink.
        said_refused_ = true;
        const auto name = file_.u8string();
        std::fprintf(stderr, "log file %s not written: %s\n", reinterpret_cast<const char*>(name.c_str()),
                     why.c_str());
    }

    // The log's folder is the user's alone; a link in its place is left as it is.
    static void make_private_folder(const fs::path& p) {
#ifndef _WIN32
        std::error_code ec;
        if (fs::is_directory(fs::symlink_status(p, ec))) fs::permissions(p, fs::perms::owner_all, ec);
#else
        (void)p;  // below the user's profile it is private already
#endif
    }

    fs::path file_;
    std::unique_ptr<AppendFile> out_;
    std::uint64_t max_bytes_;
    int keep_;
    std::uint64_t written_ = 0;
    bool said_refused_ = false;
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

Status add_file(const fs::path& file, std::unique_ptr<AppendFile> out, std::uint64_t max_bytes, int keep) {
    auto sink = std::make_shared<RotatingFile>(file, std::move(out), max_bytes, keep < 1 ? 1 : keep);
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
