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

}  // namespace norvelle::test
