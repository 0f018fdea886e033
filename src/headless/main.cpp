// norvelle-headless: the core driven by JSON lines, for integration tests and
// machines without a desktop. One JSON object a line on standard input:
//   {"id": 7, "command": "set_port", "args": {"port": 2122}}
// One JSON object a line on standard output, flushed:
//   {"id": 7, "ok": null}   or   {"id": 7, "error": "<message>"}
//   {"event": "server-status-changed", "payload": "running"}
// Log lines go to standard error. End of input ends the host with exit code 0
// once the commands under way have answered; quit_app ends it at once.

#include <fmt/format.h>
#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#endif

#include <condition_variable>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <span>
#include <string>

#include "app/command_line.hpp"
#include "app/commands.hpp"
#include "app/core.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "runtime/task.hpp"

namespace {

using json = norvelle::Json;
using namespace norvelle;

class LineWriter {
  public:
    void write(const json& line) {
        const std::string text = line.dump(-1, ' ', false, json::error_handler_t::replace);
        std::lock_guard lock(mutex_);
        std::fwrite(text.data(), 1, text.size(), stdout);
        std::fputc('\n', stdout);
        std::fflush(stdout);
    }
    std::mutex& mutex() { return mutex_; }

  private:
    std::mutex mutex_;
};

class HeadlessHost final : public Host {
  public:
    explicit HeadlessHost(LineWriter& out) : out_(out) {}
    void emit(std::string_view event, const json& payload) override {
        out_.write(json{{"event", event}, {"payload", payload}});
    }
    void hide_window() override {}
    [[noreturn]] void quit(int code) override {
        std::lock_guard lock(out_.mutex());  // no half-written line
        std::fflush(stdout);
        std::_Exit(code);
    }

  private:
    LineWriter& out_;
};

// Counts commands under way so end of input can wait for their answers.
class InFlight {
  public:
    void add() {
        std::lock_guard lock(m_);
        ++n_;
    }
    void done() {
        std::lock_guard lock(m_);
        if (--n_ == 0) cv_.notify_all();
    }
    void wait_idle() {
        std::unique_lock lock(m_);
        cv_.wait(lock, [&] { return n_ == 0; });
    }

  private:
    std::mutex m_;
    std::condition_variable cv_;
    int n_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
    if (auto exit = read_command_line(ProgramKind::Headless, std::span<char* const>(argv, argc)))
        return finish(*exit);
#ifdef _WIN32
    // Lines are bytes both ways: no carriage return added or taken away.
    ::_setmode(::_fileno(stdin), _O_BINARY);
    ::_setmode(::_fileno(stdout), _O_BINARY);
#endif
    log::init(log::Sink::Stderr);
    std::ios::sync_with_stdio(false);

    auto data_lock = lock_data_folder();
    if (!data_lock) {
        log::get(log::kCommands)->warn("the data folder cannot be locked: {}", data_lock.error().message);
    } else if (!*data_lock) {
        auto folder = app_data_folder();
        std::fprintf(stderr, "%s\n",
                     fmt::format(kDataFolderInUse, folder ? path_to_text(*folder) : std::string()).c_str());
        return kExitDataFolderInUse;
    }
    start_log_file("headless");

    LineWriter out;
    HeadlessHost host(out);
    rt::Runtime runtime;
    Core core(runtime, host, make_system_credential_store());
    InFlight in_flight;

    std::string line;
    while (std::getline(std::cin, line)) {
        if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
        json request = json::parse(line, nullptr, false);
        if (request.is_discarded() || !request.is_object()) {
            out.write(json{{"id", nullptr}, {"error", "unreadable line: expected one JSON object"}});
            continue;
        }
        json id = request.contains("id") ? request["id"] : json(nullptr);
        auto command = request.find("command");
        if (command == request.end() || !command->is_string()) {
            out.write(json{{"id", id}, {"error", "missing \"command\" (a string)"}});
            continue;
        }
        json args = request.contains("args") ? request["args"] : json::object();
        in_flight.add();
        rt::asio::co_spawn(rt::asio::make_strand(runtime.executor()),
                           run_command(core, command->get<std::string>(), std::move(args)),
                           [&out, &in_flight, id](std::exception_ptr error, CommandResult result) {
                               if (error) {
                                   out.write(json{{"id", id}, {"error", failure_text(error)}});
                               } else if (result) {
                                   out.write(json{{"id", id}, {"ok", *result}});
                               } else {
                                   out.write(json{{"id", id}, {"error", result.error().message}});
                               }
                               in_flight.done();
                           });
    }
    in_flight.wait_idle();
    std::fflush(stdout);
    std::_Exit(0);  // the runtime's threads may still run service tasks; nothing needs them now
}
