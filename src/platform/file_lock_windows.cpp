// windows_text.hpp first: it prepares windows.h as the other system headers expect. clang-format off
#include "platform/windows_text.hpp"
// clang-format on

#include "platform/file_lock.hpp"

namespace norvelle::platform {

Result<std::optional<FileLock>> FileLock::try_acquire(const std::filesystem::path& file) {
    // Sharing reads and writes lets a second opener get this far while the lock is held, so
    // contention shows at LockFileEx as an empty result and not here as an error.
    HANDLE h = ::CreateFileW(file.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                             OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) return fail(win::error_text(::GetLastError()));
    OVERLAPPED whole{};
    // The zeroed OVERLAPPED and the length of 1 lock the single byte at offset 0. Holders conflict
    // only because they ask for the same range, which may lie past the end of an empty file.
    if (!::LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &whole)) {
        // Kept before CloseHandle, which may change the last error.
        const DWORD e = ::GetLastError();
        ::CloseHandle(h);
        if (e == ERROR_LOCK_VIOLATION || e == ERROR_IO_PENDING) return std::optional<FileLock>();
        return fail(win::error_text(e));
    }
    return std::optional<FileLock>(FileLock(h));
}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
    if (this != &other) {
        if (handle_ != kNoFile) ::CloseHandle(handle_);
        handle_ = other.handle_;
        other.handle_ = kNoFile;
    }
    return *this;
}

FileLock::~FileLock() {
    if (handle_ != kNoFile) ::CloseHandle(handle_);
}

}  // namespace norvelle::platform
