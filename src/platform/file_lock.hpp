#pragma once
// An exclusive lock on a file, held by this process for as long as the object
// lives. The system drops it when the process ends, however it ends, so a
// crash never leaves it behind.
#include <filesystem>
#include <optional>

#include "base/result.hpp"
#include "platform/native_handle.hpp"

namespace norvelle::platform {

class FileLock {
  public:
    // The lock, or nothing when another holder has it; an error when the file
    // cannot be opened or created.
    static Result<std::optional<FileLock>> try_acquire(const std::filesystem::path& file);

    FileLock(FileLock&& other) noexcept : handle_(other.handle_) { other.handle_ = kNoFile; }
    FileLock& operator=(FileLock&& other) noexcept;
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;
    ~FileLock();

  private:
    explicit FileLock(NativeFile handle) : handle_(handle) {}
    NativeFile handle_;
};

}  // namespace norvelle::platform
