#pragma once
// Runs an outside program (a real FTP client, a tool) and collects its output.
#include <chrono>
#include <string>
#include <vector>

namespace norvelle::test {

struct ProcessResult {
    int exit_code = -1;  // -1: killed after the timeout
    std::string output;  // standard output and standard error together
};

ProcessResult run_process(const std::vector<std::string>& argv,
                          std::chrono::milliseconds timeout = std::chrono::seconds(60));

// A TCP port on 127.0.0.1 that nothing listens on right now.
unsigned short free_port();

// Keeps a port that a test gave up and means to take again: bound, never
// listening, so a connection to it is refused as to a closed port, and no
// other test's free_port() or server can take it meanwhile.
class PortHold {
  public:
    explicit PortHold(unsigned short port);
    ~PortHold() { release(); }
    PortHold(const PortHold&) = delete;
    PortHold& operator=(const PortHold&) = delete;
    bool held() const { return fd_ >= 0; }
    void release();

  private:
    int fd_ = -1;
};

}  // namespace norvelle::test

namespace norvelle::test {

// A server process for one test: started at once, ready when it printed a line
// "ready", killed (with its process group) at the end.
class BackgroundProcess {
  public:
    explicit BackgroundProcess(const std::vector<std::string>& argv,
                               std::chrono::milliseconds ready_timeout = std::chrono::seconds(20));
    ~BackgroundProcess();
    BackgroundProcess(const BackgroundProcess&) = delete;
    BackgroundProcess& operator=(const BackgroundProcess&) = delete;
    bool ready() const { return ready_; }
    int pid() const { return pid_; }

  private:
    int pid_ = -1;
    int output_fd_ = -1;
    bool ready_ = false;
};

}  // namespace norvelle::test
