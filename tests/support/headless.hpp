#pragma once
// Drives norvelle-headless as a child process: one JSON line per command in,
// answers and events read back on a thread of its own.
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace norvelle::test {

class HeadlessHost {
  public:
    using json = nlohmann::json;
    using Env = std::map<std::string, std::string>;

    // Starts the host with the test's environment plus `env` (a value of "" unsets),
    // through `launcher` when given (the program and its arguments go after it:
    // {"ip", "netns", "exec", NAME} runs the host in a network namespace).
    explicit HeadlessHost(const Env& env, std::vector<std::string> launcher = {});
    ~HeadlessHost();
    HeadlessHost(const HeadlessHost&) = delete;
    HeadlessHost& operator=(const HeadlessHost&) = delete;

    // Sends a command and waits for its answer: {"id":..,"ok":..} or {"id":..,"error":".."}.
    json call(const std::string& command, json args = json::object(),
              std::chrono::milliseconds timeout = std::chrono::seconds(20));
    // Sends a raw line; the answer comes back with the given id.
    void send_line(const std::string& line);
    json wait_answer(const json& id, std::chrono::milliseconds timeout = std::chrono::seconds(20));

    // Events seen so far, and a wait for the next one of a name.
    std::vector<json> events();
    // The payloads of the events of one name seen so far, in order.
    std::vector<json> payloads(const std::string& name);
    // When each of those events arrived, in the same order.
    std::vector<std::chrono::system_clock::time_point> event_times();
    std::optional<json> wait_event(const std::string& name, std::chrono::milliseconds timeout);

    void close_input();
    // Exit code, or -1 when it did not end in time (it is then killed).
    int wait_exit(std::chrono::milliseconds timeout = std::chrono::seconds(20));
    std::string stderr_text() const;
    std::string stdout_text();
    int pid() const { return pid_; }

  private:
    void read_loop();

    std::vector<std::string> command(std::map<std::string, std::string>& vars);

    int pid_ = -1;
    int in_fd_ = -1;
    int out_fd_ = -1;
    std::filesystem::path stderr_file_;
    std::thread reader_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::map<std::string, json> answers_;  // by id as text
    std::vector<json> events_;
    std::vector<std::chrono::system_clock::time_point> event_times_;
    std::string all_stdout_;
    bool eof_ = false;
    int next_id_ = 1;
    std::optional<int> exit_code_;
};

// The folder of this test build (set by CTest).
std::filesystem::path build_dir();

// The host program the tests drive, chosen when they run: the Linux build's
// norvelle-headless, or the Windows build's norvelle-headless.exe under Wine
// when NORVELLE_HEADLESS names an .exe (CTest registers the tests a second
// time that way, as wine.*).
bool host_is_windows();
// A path of this machine as the host program spells it: itself for the Linux
// host, Z:\... (Wine's drive for /) for the Windows one. Paths go to the
// host and come back from it (in its history, its events) in this form.
std::string host_path(const std::filesystem::path& p);

}  // namespace norvelle::test
