#pragma once
// What every Windows layer needs: the system headers without their min/max
// macros, UTF-8 <-> UTF-16 conversion, and the system's text for an error.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <optional>
#include <string>
#include <string_view>

namespace norvelle::platform::win {

// UTF-16 for the system; nothing when text is not valid UTF-8.
std::optional<std::wstring> to_wide(std::string_view text);
// UTF-8 for the rest of the program; an unpaired surrogate becomes U+FFFD.
std::string to_utf8(std::wstring_view text);
// The system's message for a Win32 error (or Winsock, or HRESULT) code,
// without the line break it ends in.
std::string error_text(DWORD code);
inline std::string last_error_text() {
    return error_text(::GetLastError());
}

// Closes a kernel handle when it goes out of scope.
class Handle {
  public:
    Handle() = default;
    explicit Handle(HANDLE h) : h_(h == INVALID_HANDLE_VALUE ? nullptr : h) {}
    ~Handle() { reset(); }
    Handle(Handle&& o) noexcept : h_(o.release()) {}
    Handle& operator=(Handle&& o) noexcept {
        if (this != &o) {
            reset();
            h_ = o.release();
        }
        return *this;
    }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;

    HANDLE get() const { return h_; }
    explicit operator bool() const { return h_ != nullptr; }
    HANDLE release() {
        HANDLE h = h_;
        h_ = nullptr;
        return h;
    }
    void reset(HANDLE h = nullptr) {
        if (h_) ::CloseHandle(h_);
        h_ = h;
    }

  private:
    HANDLE h_ = nullptr;
};

}  // namespace norvelle::platform::win
