// windows_text.hpp first: it prepares windows.h as the other system headers expect. clang-format off
#include "platform/windows_text.hpp"
// clang-format on

#include <algorithm>
#include <limits>

namespace norvelle::platform::win {

std::optional<std::wstring> to_wide(std::string_view text) {
    if (text.empty()) return std::wstring();
    // The API takes its length as an int, so a longer text is refused rather than cut.
    if (text.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) return std::nullopt;
    const int in = static_cast<int>(text.size());
    // The first call only measures. The length is passed explicitly, so the input needs no
    // terminator and the count includes none: the two bytes of "é" give n = 1.
    const int n = ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), in, nullptr, 0);
    if (n <= 0) return std::nullopt;
    std::wstring out(static_cast<std::size_t>(n), L'\0');
    if (::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), in, out.data(), n) != n)
        return std::nullopt;
    return out;
}

std::string to_utf8(std::wstring_view text) {
    if (text.empty()) return {};
    // Text beyond the int range is cut here, unlike in to_wide, since this function has no failure
    // result.
    const int in = static_cast<int>(std::min<std::size_t>(text.size(), std::numeric_limits<int>::max()));
    const int n = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), in, nullptr, 0, nullptr, nullptr);
    if (n <= 0) return {};
    std::string out(static_cast<std::size_t>(n), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, text.data(), in, out.data(), n, nullptr, nullptr);
    return out;
}

std::string error_text(DWORD code) {
    wchar_t* buffer = nullptr;
    // With ALLOCATE_BUFFER the system allocates the message and stores its address in buffer,
    // hence the cast; LocalFree must release it. IGNORE_INSERTS keeps placeholders such as %1 from
    // reading arguments that are not passed.
    const DWORD n = ::FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
        code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    std::wstring text;
    if (n > 0 && buffer) text.assign(buffer, n);
    if (buffer) ::LocalFree(buffer);
    while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r' || text.back() == L' '))
        text.pop_back();
    // A code without a message still yields text, such as "system error 12345".
    if (text.empty()) return "system error " + std::to_string(code);
    return to_utf8(text);
}

}  // namespace norvelle::platform::win
