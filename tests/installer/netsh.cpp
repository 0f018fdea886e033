// Stands in for Windows' netsh under Wine, which keeps no firewall rules: it
// appends its command line (UTF-8) to %NETSH_LOG% and keeps one rule's
// existence as the file %NETSH_LOG%.rule, so "show rule" answers as the real
// one does (exit code 0 when the rule exists, 1 when not).
#include <windows.h>

#include <cwchar>
#include <string>

namespace {

std::wstring environment(const wchar_t* name) {
    wchar_t value[1024];
    const DWORD n = ::GetEnvironmentVariableW(name, value, 1024);
    return n > 0 && n < 1024 ? std::wstring(value, n) : std::wstring();
}

void append(const std::wstring& path, const std::wstring& line) {
    const HANDLE file = ::CreateFileW(path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                      nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return;
    const std::wstring text = line + L"\n";
    const int size = ::WideCharToMultiByte(CP_UTF8, 0, text.c_str(), static_cast<int>(text.size()), nullptr,
                                           0, nullptr, nullptr);
    std::string bytes(static_cast<size_t>(size), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, text.c_str(), static_cast<int>(text.size()), bytes.data(), size,
                          nullptr, nullptr);
    DWORD written = 0;
    ::WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
    ::CloseHandle(file);
}

}  // namespace

int main() {
    const std::wstring log = environment(L"NETSH_LOG");
    if (log.empty()) return 2;
    const std::wstring line = ::GetCommandLineW();
    append(log, line);
    const std::wstring rule = log + L".rule";
    const bool exists = ::GetFileAttributesW(rule.c_str()) != INVALID_FILE_ATTRIBUTES;
    if (line.find(L" add rule ") != std::wstring::npos) {
        append(rule, line);
        return 0;
    }
    if (line.find(L" delete rule ") != std::wstring::npos)
        return exists && ::DeleteFileW(rule.c_str()) ? 0 : 1;
    if (line.find(L" show rule ") != std::wstring::npos) return exists ? 0 : 1;
    return 1;
}
