#pragma once
// Durable file writes: the data reaches the storage device before a rename
// makes it visible, so a crash leaves the old file or the new one, never a torn one.
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "base/append_file.hpp"
#include "base/result.hpp"

namespace norvelle {

// Creates `file` (it must not exist yet), user-only permissions, writes `data`,
// flushes it to the device and closes it. Errors carry the system's text.
Status write_new_file_synced(const std::filesystem::path& file, std::string_view data);

// Renames over `to` and returns once the rename itself is on the device (the
// folder is flushed, or the system writes the rename through), so it survives a crash.
Status rename_synced(const std::filesystem::path& from, const std::filesystem::path& to);

// Replaces `file` with `data` (user-only permissions): written beside it and
// flushed, then renamed over it, so a crash leaves the old file or the new
// one. Nothing is left beside it when a step fails.
Status replace_file_synced(const std::filesystem::path& file, std::string_view data);

// The whole content of a file. `missing` tells a file that does not exist
// from other failures.
Result<std::string> read_whole_file(const std::filesystem::path& file, bool* missing = nullptr);

// The log's file: opened for appending without following a link (O_NOFOLLOW;
// on Windows the link or junction itself is opened and refused), and only
// while it is a regular file.
std::unique_ptr<AppendFile> make_append_file();

// The text of a C library error number (errno).
std::string system_error_text(int err);

}  // namespace norvelle
