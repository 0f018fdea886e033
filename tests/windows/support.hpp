#pragma once
// What the Windows layer tests share: throw-away folders, files, waiting.
#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>

namespace wintest {

namespace fs = std::filesystem;

// A fresh folder under the user's temporary folder, removed with everything in it.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const fs::path& path() const { return path_; }

  private:
    fs::path path_;
};

// Creates the missing folders on the way.
void write_file(const fs::path& path, std::string_view content);
std::string read_file(const fs::path& path);

// The folder the host prepared before the run (Unix links, which Wine shows
// as reparse points; the host's LAN address), or empty when there is none.
fs::path host_fixture();

// Polls pred until it holds or the time is up; the last answer.
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (pred()) return true;
        if (std::chrono::steady_clock::now() >= end) return pred();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

}  // namespace wintest
