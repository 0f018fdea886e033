#pragma once
// A file that is only ever appended to, such as the log: opened without
// following a link and written only while it is a regular file. The system's
// part lives in the platform layer (make_append_file in platform/file_io.hpp),
// which hands one to the layers below it.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

namespace norvelle {

class AppendFile {
  public:
    virtual ~AppendFile() = default;
    // Opens `file` for appending, made (for the user alone) when missing.
    // Empty when open; otherwise why not, with `refused` set when the name is
    // a link, a folder, a pipe or anything else but a regular file.
    virtual std::string open(const std::filesystem::path& file, bool& refused) = 0;
    virtual void close() = 0;
    virtual bool is_open() const = 0;
    // All of `data` at the end of the file; false on a failed write.
    virtual bool write(const char* data, std::size_t size) = 0;
    // The open file's size (what the name points at now does not matter).
    virtual std::uint64_t size() const = 0;
};

}  // namespace norvelle
