#pragma once
// Viewer stations for tests, each on a free port of 127.0.0.1: pyftpdlib as the
// real one, and a scripted one for faults (tests/support/fake_station.py).
#include <filesystem>
#include <string>
#include <vector>

#include "support/process.hpp"

namespace norvelle::test {

inline std::filesystem::path support_dir() {
    return std::filesystem::path(NORVELLE_SOURCE_DIR_DEFAULT) / "tests" / "support";
}

class Station {
public:
    explicit Station(const std::filesystem::path& root, std::string user = "", std::string password = "")
        : port_(free_port()),
          process_([&] {
              std::vector<std::string> argv = {"/usr/bin/python3", (support_dir() / "station.py").string(),
                                               std::to_string(port_), root.string()};
              if (!user.empty()) argv.insert(argv.end(), {user, password});
              return argv;
          }()) {}
    unsigned short port() const { return port_; }
    bool ready() const { return process_.ready(); }

private:
    unsigned short port_;
    BackgroundProcess process_;
};

class FakeStation {
public:
    explicit FakeStation(const std::string& mode, const std::string& arg = "")
        : port_(free_port()),
          process_([&] {
              std::vector<std::string> argv = {"/usr/bin/python3", (support_dir() / "fake_station.py").string(),
                                               std::to_string(port_), mode};
              if (!arg.empty()) argv.push_back(arg);
              return argv;
          }()) {}
    unsigned short port() const { return port_; }
    bool ready() const { return process_.ready(); }

private:
    unsigned short port_;
    BackgroundProcess process_;
};

}  // namespace norvelle::test
