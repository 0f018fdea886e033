/*
 * Backs the Windows tests with scratch folders, whole-file binary reads and writes, and a fixture
 * path taken from the environment. Setup failures throw, while cleanup and lookups stay quiet.
 */
#include "support.hpp"

#include <windows.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace wintest {

TempDir::TempDir() {
    static std::atomic<int> counter{0};
    wchar_t base[MAX_PATH + 1];
    const DWORD n = ::GetTempPathW(MAX_PATH + 1, base);
    if (n == 0) throw std::runtime_error("no temporary folder");
    // Process 812 gets norvelle-test-812-0, then norvelle-test-812-1, so parallel runs and several
    // folders in one test stay apart.
    path_ = fs::path(std::wstring(base, n)) / (L"norvelle-test-" + std::to_wstring(::GetCurrentProcessId()) +
                                               L"-" + std::to_wstring(counter++));
    // Process ids are reused, so a folder left by an earlier run may carry this name.
    fs::remove_all(path_);
    fs::create_directories(path_);
}

TempDir::~TempDir() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(path_, ec);
}

void write_file(const fs::path& path, std::string_view content) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

fs::path host_fixture() {
    wchar_t value[32768];
    const DWORD n = ::GetEnvironmentVariableW(L"NORVELLE_HOST_FIXTURE", value, 32768);
    // A result of 32768 or more is the size needed, not a length written.
    if (n == 0 || n >= 32768) return {};
    return fs::path(std::wstring(value, n));
}

}  // namespace wintest
