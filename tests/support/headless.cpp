#include "support/headless.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <stdexcept>

#include "support/process.hpp"

extern char** environ;

namespace norvelle::test {
namespace fs = std::filesystem;
using json = nlohmann::json;

fs::path build_dir() {
    if (const char* dir = std::getenv("NORVELLE_BUILD_DIR")) return dir;
    throw std::runtime_error("NORVELLE_BUILD_DIR is not set: run the tests through ctest");
}

namespace {

fs::path host_program() {
    if (const char* exe = std::getenv("NORVELLE_HEADLESS"); exe && *exe) return exe;
    return build_dir() / "src" / "headless" / "norvelle-headless";
}

std::string fnv1a(const std::string& text) {
    std::uint64_t h = 14695981039346656037ull;
    for (unsigned char c : text) h = (h ^ c) * 1099511628211ull;
    return std::to_string(h);
}

std::string windows_registry_text(const std::string& path) {
    std::string out;
    for (char c : path) out += c == '\\' ? std::string("\\\\") : std::string(1, c);
    return out;
}

// A Wine prefix of one data folder: the prefix made once for the run
// (<build>/wine-prefixes/template, by tests/support/wine_prefixes.sh), linked file by file (Wine writes its
// registry files anew, which are copied instead), with the shell's roaming
// application data folder set to the test's data folder and its Pictures
// folder to the test's home's. Hosts started with the same data folder share
// it, as they share the data folder on Linux.
fs::path wine_prefix(const std::string& data_home, const std::string& home) {
    const fs::path root = build_dir() / "wine-prefixes";
    const fs::path prefix = root / ("prefix-" + fnv1a(data_home));
    if (fs::exists(prefix)) return prefix;
    const fs::path template_prefix = root / "template";
    const fs::path made = prefix.string() + ".new";
    fs::remove_all(made);
    if (run_process({"cp", "-al", template_prefix.string(), made.string()}).exit_code != 0)
        throw std::runtime_error("cannot copy the Wine prefix " + template_prefix.string());
    for (const char* reg : {"system.reg", "user.reg", "userdef.reg"}) {
        fs::remove(made / reg);
        fs::copy_file(template_prefix / reg, made / reg);
    }
    std::ifstream in(made / "user.reg", std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    in.close();
    const std::pair<std::string, std::string> folders[] = {
        {"\"AppData\"=", host_path(data_home)},
        {"\"My Pictures\"=", host_path(fs::path(home) / "Pictures")},
    };
    std::string out;
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(at, end - at);
        for (const auto& [name, value] : folders)
            if (line.rfind(name, 0) == 0)
                line = name + (line.find("str(2):") != std::string::npos ? "str(2):" : "") + "\"" +
                       windows_registry_text(value) + "\"";
        out += line + "\n";
        at = end + 1;
    }
    std::ofstream(made / "user.reg", std::ios::binary | std::ios::trunc) << out;
    fs::rename(made, prefix);
    return prefix;
}

}  // namespace

bool host_is_windows() {
    return host_program().extension() == ".exe";
}

std::string host_path(const fs::path& p) {
    if (!host_is_windows()) return p.string();
    std::string out = "Z:" + p.string();
    for (char& c : out)
        if (c == '/') c = '\\';
    return out;
}

// The command line of the host, and for the Windows one the Wine settings it
// runs with.
std::vector<std::string> HeadlessHost::command(std::map<std::string, std::string>& vars) {
    const fs::path exe = host_program();
    if (!host_is_windows()) return {exe.string()};
    if (!vars.count("XDG_DATA_HOME") || !vars.count("HOME"))
        throw std::runtime_error("a Windows host needs XDG_DATA_HOME and HOME: they name its folders");
    fs::create_directories(vars["XDG_DATA_HOME"]);
    vars["WINEPREFIX"] = wine_prefix(vars["XDG_DATA_HOME"], vars["HOME"]).string();
    vars["WINEDEBUG"] = "-all";
    vars["WINEDLLOVERRIDES"] = "mscoree,mshtml=";
    vars.erase("DISPLAY");
    vars.erase("WAYLAND_DISPLAY");
    const char* wine = std::getenv("NORVELLE_WINE");
    return {wine && *wine ? wine : "/usr/lib/wine/wine64", exe.string()};
}

HeadlessHost::HeadlessHost(const Env& env, std::vector<std::string> launcher) {
    char pattern[] = "/tmp/norvelle-headless-stderr-XXXXXX";
    const int err_fd = ::mkstemp(pattern);
    stderr_file_ = pattern;
    int in_pipe[2], out_pipe[2];
    if (::pipe2(in_pipe, O_CLOEXEC) != 0 || ::pipe2(out_pipe, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");

    std::map<std::string, std::string> vars;
    for (char** e = environ; *e; ++e) {
        std::string kv = *e;
        auto eq = kv.find('=');
        if (eq != std::string::npos) vars[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    for (const auto& [k, v] : env) {
        if (v.empty())
            vars.erase(k);
        else
            vars[k] = v;
    }
    std::vector<std::string> argv_text = command(vars);
    if (!launcher.empty()) {
        // execve does not search PATH: env finds the launcher.
        std::vector<std::string> through = {"/usr/bin/env"};
        through.insert(through.end(), launcher.begin(), launcher.end());
        argv_text.insert(argv_text.begin(), through.begin(), through.end());
    }
    std::vector<char*> argv;
    for (const auto& a : argv_text) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<std::string> storage;
    for (const auto& [k, v] : vars) storage.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& s : storage) envp.push_back(s.data());
    envp.push_back(nullptr);

    pid_ = ::fork();
    if (pid_ == 0) {
        ::dup2(in_pipe[0], 0);
        ::dup2(out_pipe[1], 1);
        ::dup2(err_fd, 2);
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    ::close(in_pipe[0]);
    ::close(out_pipe[1]);
    ::close(err_fd);
    in_fd_ = in_pipe[1];
    out_fd_ = out_pipe[0];
    reader_ = std::thread([this] { read_loop(); });
}

HeadlessHost::~HeadlessHost() {
    if (pid_ > 0 && !exit_code_) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    if (in_fd_ >= 0) ::close(in_fd_);
    if (reader_.joinable()) reader_.join();
    if (out_fd_ >= 0) ::close(out_fd_);
    std::error_code ec;
    fs::remove(stderr_file_, ec);
}

void HeadlessHost::read_loop() {
    std::string pending;
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(out_fd_, buf, sizeof buf);
        if (n <= 0) break;
        pending.append(buf, static_cast<std::size_t>(n));
        std::size_t nl;
        while ((nl = pending.find('\n')) != std::string::npos) {
            std::string line = pending.substr(0, nl);
            pending.erase(0, nl + 1);
            json msg = json::parse(line, nullptr, false);
            std::lock_guard lock(mutex_);
            all_stdout_ += line + "\n";
            if (msg.is_object() && msg.contains("event")) {
                events_.push_back(msg);
                event_times_.push_back(std::chrono::system_clock::now());
            } else if (msg.is_object() && msg.contains("id"))
                answers_[msg["id"].dump()] = msg;
            changed_.notify_all();
        }
    }
    std::lock_guard lock(mutex_);
    eof_ = true;
    changed_.notify_all();
}

void HeadlessHost::send_line(const std::string& line) {
    std::string text = line + "\n";
    const char* p = text.data();
    std::size_t left = text.size();
    while (left > 0) {
        const ssize_t n = ::write(in_fd_, p, left);
        if (n <= 0) throw std::runtime_error("the host does not read its input");
        p += n;
        left -= static_cast<std::size_t>(n);
    }
}

json HeadlessHost::wait_answer(const json& id, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    const std::string key = id.dump();
    if (!changed_.wait_for(lock, timeout, [&] { return answers_.count(key) > 0 || eof_; }) ||
        !answers_.count(key))
        throw std::runtime_error("no answer for id " + key + "; stderr: " + stderr_text());
    return answers_[key];
}

json HeadlessHost::call(const std::string& command, json args, std::chrono::milliseconds timeout) {
    int id;
    {
        std::lock_guard lock(mutex_);
        id = next_id_++;
    }
    // Ids of the form "call-N" never meet the numbers a test uses on raw lines.
    const json key = "call-" + std::to_string(id);
    send_line(json{{"id", key}, {"command", command}, {"args", std::move(args)}}.dump());
    return wait_answer(key, timeout);
}

std::vector<std::chrono::system_clock::time_point> HeadlessHost::event_times() {
    std::lock_guard lock(mutex_);
    return event_times_;
}

std::vector<json> HeadlessHost::events() {
    std::lock_guard lock(mutex_);
    return events_;
}

std::vector<json> HeadlessHost::payloads(const std::string& name) {
    std::lock_guard lock(mutex_);
    std::vector<json> out;
    for (const auto& e : events_)
        if (e["event"] == name) out.push_back(e["payload"]);
    return out;
}

std::optional<json> HeadlessHost::wait_event(const std::string& name, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    std::size_t seen = 0;
    std::optional<json> found;
    changed_.wait_for(lock, timeout, [&] {
        for (; seen < events_.size(); ++seen)
            if (events_[seen]["event"] == name) {
                found = events_[seen];
                return true;
            }
        return eof_;
    });
    return found;
}

void HeadlessHost::close_input() {
    if (in_fd_ >= 0) ::close(std::exchange(in_fd_, -1));
}

int HeadlessHost::wait_exit(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            return *exit_code_;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    exit_code_ = -1;
    return -1;
}

std::string HeadlessHost::stderr_text() const {
    std::ifstream in(stderr_file_);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string HeadlessHost::stdout_text() {
    std::lock_guard lock(mutex_);
    return all_stdout_;
}

}  // namespace norvelle::test
