#pragma once
// A directory opened once, below which every path is resolved by the operating
// system: "..", absolute paths and links can never lead outside it. The
// operating-system part lives in confined_dir_<os>.cpp; this header is all the
// storage above it sees. Every call blocks: run them on the blocking pool.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "ftpd/storage.hpp"
#include "platform/native_handle.hpp"

namespace norvelle::ftpd {

// An open regular file below the root.
class ConfinedFile {
  public:
    ConfinedFile() = default;
    explicit ConfinedFile(platform::NativeFile fd) : fd_(fd) {}
    ~ConfinedFile();
    ConfinedFile(ConfinedFile&& o) noexcept : fd_(o.fd_) { o.fd_ = platform::kNoFile; }
    ConfinedFile& operator=(ConfinedFile&& o) noexcept;
    ConfinedFile(const ConfinedFile&) = delete;
    ConfinedFile& operator=(const ConfinedFile&) = delete;

    // Reads up to buf.size() bytes at offset; 0 at the end.
    Outcome<std::size_t> read_at(std::span<char> buf, std::uint64_t offset);
    // Writes all of data at offset.
    Outcome<void> write_all_at(std::span<const char> data, std::uint64_t offset);
    Outcome<std::uint64_t> size();
    // Gives up the handle: the caller closes it.
    platform::NativeFile release() { return std::exchange(fd_, platform::kNoFile); }

  private:
    platform::NativeFile fd_ = platform::kNoFile;
};

// An open folder below the root, read a batch of entries at a time: what a
// listing holds does not grow with the folder. Entries come in the order the
// file system keeps them.
class ConfinedListing {
  public:
    struct State;  // the system's handle and its read position
    explicit ConfinedListing(std::unique_ptr<State> state);
    ~ConfinedListing();
    ConfinedListing(ConfinedListing&&) noexcept;
    ConfinedListing& operator=(ConfinedListing&&) noexcept;

    // Up to max entries ("." and ".." left out); none once all were read.
    Outcome<std::vector<DirEntry>> next(std::size_t max);

  private:
    std::unique_ptr<State> state_;
};

class ConfinedDir {
  public:
    // Opens root. Fails with the system's error text when it cannot be opened,
    // is not a directory, or is itself a link (then the text of "not a directory").
    static Result<std::shared_ptr<ConfinedDir>> open(const std::filesystem::path& root);
    ~ConfinedDir();
    ConfinedDir(const ConfinedDir&) = delete;
    ConfinedDir& operator=(const ConfinedDir&) = delete;

    const std::filesystem::path& root() const { return root_; }

    // Paths are relative to the root; a leading "/" is ignored, so FTP paths
    // can be passed as they are.
    Outcome<Metadata> metadata(std::string_view path);
    Outcome<ConfinedListing> open_listing(std::string_view path);
    Outcome<void> check_dir(std::string_view path);
    Outcome<ConfinedFile> open_read(std::string_view path);
    // Opens for an upload; start_offset receives where the first byte goes.
    Outcome<ConfinedFile> open_write(std::string_view path, UploadStart start, std::uint64_t& start_offset);
    Outcome<void> remove_file(std::string_view path);
    Outcome<void> remove_dir(std::string_view path);
    Outcome<void> make_dir(std::string_view path);
    Outcome<void> rename(std::string_view from, std::string_view to);
    // The same, only while nothing has the name `to`: never replaces what is
    // there (AlreadyExists), and two renames onto one free name cannot both win.
    Outcome<void> rename_new(std::string_view from, std::string_view to);
    // Whether the two paths lead to one file: the same entry, or one reached
    // through a link that stays below the root.
    Outcome<bool> same_file(std::string_view a, std::string_view b);

  private:
    ConfinedDir(std::filesystem::path root, platform::NativeFile fd) : root_(std::move(root)), fd_(fd) {}
    std::filesystem::path root_;
    platform::NativeFile fd_;
};

// Where an upload's first byte goes in a file of size bytes: 0 to replace it
// (or in a new file), its end to append, or the restart offset, which may not
// lie past the end.
Outcome<std::uint64_t> upload_offset(const UploadStart& start, std::uint64_t size);

// What one call of pump_socket_to_file did.
struct PumpResult {
    std::uint64_t bytes = 0;
    bool finished = false;  // the sender closed the stream: everything is in
    bool drained = false;   // the socket is empty: wait until it is readable again
    std::optional<StorageError> error;
};

// Moves bytes from the stream's socket into file, starting at offset, for at
// most one slice of time, so that other work queued on the same blocking pool
// gets its turn in between. Returns early, drained, once the socket is empty
// and the sender does not keep a fast pace: the wait for more bytes belongs
// to the event loop, not to a blocking thread. The stop check comes before
// every write.
PumpResult pump_socket_to_file(const NativeStream& stream, ConfinedFile& file, std::uint64_t offset,
                               std::span<char> buffer, std::chrono::milliseconds slice);

// Resolves path below the directory dir_fd without ever leaving it (openat2
// with RESOLVE_BENEATH where the kernel has it, otherwise a walk over the
// components that refuses links and climbing above dir_fd). Returns the new
// descriptor or -errno. Exposed for the fuzz target and tests.
int open_beneath(int dir_fd, std::string_view path, int flags, unsigned mode);
// The same resolution forced onto the component walk.
int open_beneath_walk(int dir_fd, std::string_view path, int flags, unsigned mode);

}  // namespace norvelle::ftpd
