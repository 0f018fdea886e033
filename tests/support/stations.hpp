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
    // `port` 0 takes a free one; a station started again on the port of one
    // that went away looks like the same station coming back. `drop_rate`
    // cuts that share of uploads half-way.
    // `tls_certificate` (a PEM file with the certificate and its key): FTPS only.
    explicit Station(const std::filesystem::path& root, std::string user = "", std::string password = "",
                     unsigned short port = 0, double drop_rate = 0, const std::string& tls_certificate = "")
        : port_(port ? port : free_port()), process_([&] {
              std::vector<std::string> argv = {"/usr/bin/env",
                                               "STATION_DROP_RATE=" + std::to_string(drop_rate),
                                               "STATION_TLS_CERT=" + tls_certificate,
                                               "/usr/bin/python3",
                                               (support_dir() / "station.py").string(),
                                               std::to_string(port_),
                                               root.string()};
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
    // `port` 0 takes a free one; another gives a station at the address of one that went away.
    explicit FakeStation(const std::string& mode, const std::string& arg = "", unsigned short port = 0)
        : port_(port ? port : free_port()), process_([&] {
              std::vector<std::string> argv = {"/usr/bin/python3",
                                               (support_dir() / "fake_station.py").string(),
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
