#pragma once
// What the engine reads and writes through. The engine asks a factory for one
// Storage per connection; paths are the client's canonical absolute FTP paths
// ("/", "/DCIM/IMG_0001.JPG"), already resolved against the current directory.
// Every operation may suspend; implementations keep disk work off the task
// threads. Failures are values whose kind decides the reply code.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "base/result.hpp"
#include "ftpd/native_socket.hpp"
#include "ftpd/user.hpp"
#include "platform/native_handle.hpp"
#include "runtime/asio.hpp"

namespace norvelle::ftpd {

enum class ErrorKind {
    NotFound,           // 550 file or directory not available
    PermissionDenied,   // 550, also for paths that lead outside the root
    AlreadyExists,      // 550
    DirectoryNotEmpty,  // 550
    NotADirectory,      // 550
    IsADirectory,       // 550
    InvalidName,        // 553 file name not allowed
    InvalidOffset,      // 554 restart offset beyond the end of the file
    InsufficientSpace,  // 452
    ConnectionClosed,   // 426 "Connection closed": the transfer was cut off
    LocalError,         // 451 anything else
};

struct StorageError {
    ErrorKind kind;
    std::string message;  // for the log; the reply text is the engine's own
};

}  // namespace norvelle::ftpd

namespace norvelle {
// An outcome not yet produced counts as a local error.
template <>
inline ftpd::StorageError no_result_error<ftpd::StorageError>() {
    return {ftpd::ErrorKind::LocalError, "no result"};
}
}  // namespace norvelle

namespace norvelle::ftpd {

// Either a value or a StorageError.
template <class T>
using Outcome = Result<T, StorageError>;

enum class FileKind { File, Directory, Link };

struct Metadata {
    std::uint64_t size = 0;
    std::chrono::system_clock::time_point modified{};
    FileKind kind = FileKind::File;
};

struct DirEntry {
    std::string name;
    Metadata meta;
};

// Where an upload starts writing.
struct UploadStart {
    enum class Mode {
        Replace,  // STOR: create, or cut an existing file to nothing
        At,       // STOR after REST: keep the file, write from offset (refused beyond its end)
        Append,   // APPE: write after the current end
        New,      // a file that must not exist yet: refused with AlreadyExists when the name is taken
    };
    Mode mode = Mode::Replace;
    std::uint64_t offset = 0;
};

// What an upload left: the bytes it wrote, and the path that holds them now.
// That is the path the client named, unless the storage kept the upload under
// another name, or found the same bytes already kept under one.
struct Stored {
    std::uint64_t bytes = 0;
    std::string path;
};

// The data connection itself, for a storage that moves the bytes on a thread
// of its own (socket to file without a hand-over per chunk). Used from a
// blocking thread: read without blocking, never close, and wait only briefly
// (DataSource::wait_readable does the long waits).
struct NativeStream {
    platform::NativeSocket fd = platform::kNoSocket;
    // True once the transfer must end (shutdown, cut-off, abort); thread-safe.
    std::function<bool()> should_stop;
    // Where given (a protected connection), what takes the bytes instead of
    // reading fd itself, with receive_now's meaning.
    std::function<Received(std::span<char>)> receive;
    // Where given, told of the bytes as they are taken, before they are
    // written (how far the transfer got, for STAT); thread-safe.
    std::function<void(std::size_t)> received;
};

// The bytes of an upload as they arrive on the data connection.
class DataSource {
  public:
    virtual ~DataSource() = default;
    // Fills part of buf; 0 means the client has sent everything.
    virtual rt::Task<Outcome<std::size_t>> read_some(std::span<char> buf) = 0;
    // Opens the data connection and offers it for reading directly; nothing
    // when the source cannot (then read_some is the way, and reports why).
    virtual rt::Task<std::optional<NativeStream>> open_native() { co_return std::nullopt; }
    // For the native stream: waits on the event loop, holding no thread,
    // until the connection has bytes to read or has ended. Fails when it
    // carries nothing for the data connection's time limit, or the transfer
    // must end.
    virtual rt::Task<Outcome<void>> wait_readable() { co_return Outcome<void>{}; }
};

// A file opened for download.
class FileReader {
  public:
    virtual ~FileReader() = default;
    // Fills part of buf; 0 at the end of the file.
    virtual rt::Task<Outcome<std::size_t>> read(std::span<char> buf) = 0;
};

// A folder's entries a batch at a time, so that a listing's memory does not
// grow with the folder.
class DirectoryReader {
  public:
    virtual ~DirectoryReader() = default;
    // The next entries; none once all were read.
    virtual rt::Task<Outcome<std::vector<DirEntry>>> next() = 0;
};

class Storage {
  public:
    virtual ~Storage() = default;

    virtual rt::Task<Outcome<Metadata>> metadata(const User& user, std::string path) = 0;
    virtual rt::Task<Outcome<std::unique_ptr<DirectoryReader>>> open_listing(const User& user,
                                                                             std::string path) = 0;
    virtual rt::Task<Outcome<std::unique_ptr<FileReader>>> download(const User& user, std::string path,
                                                                    std::uint64_t offset) = 0;
    // Writes everything source delivers.
    virtual rt::Task<Outcome<Stored>> upload(const User& user, std::string path, UploadStart start,
                                             DataSource& source) = 0;
    virtual rt::Task<Outcome<void>> remove_file(const User& user, std::string path) = 0;
    // Returns the path the file has now: `to`, unless the storage gave it another name.
    virtual rt::Task<Outcome<std::string>> rename(const User& user, std::string from, std::string to) = 0;
    virtual rt::Task<Outcome<void>> remove_dir(const User& user, std::string path) = 0;
    virtual rt::Task<Outcome<void>> make_dir(const User& user, std::string path) = 0;
    // Succeeds when path is a directory the user may enter.
    virtual rt::Task<Outcome<void>> change_dir(const User& user, std::string path) = 0;
};

// Called once per accepted connection.
using StorageFactory = std::function<std::unique_ptr<Storage>()>;

}  // namespace norvelle::ftpd
