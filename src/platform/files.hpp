#pragma once
// Facts about files and the process that the portable standard library does not
// give exactly: modification times to the nanosecond, the process id, a file
// read as it is on the device (never through a link), a second name for a file.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/result.hpp"
#include "platform/native_handle.hpp"

namespace norvelle::platform {

// Size and modification time of a file, read without opening it.
struct FileStamp {
    std::uint64_t size = 0;
    std::int64_t modified_secs = 0;
    std::uint32_t modified_nanos = 0;
    bool operator==(const FileStamp&) const = default;
};
enum class StampError { Missing, Other };

// Follows links; Missing when the file or a folder on its way does not exist.
std::variant<FileStamp, StampError> stamp_of(const std::filesystem::path& file);

// This process's id, for names of temporary files no other process makes.
std::uint32_t process_id();
// Whether a process with this id runs now (this one included).
bool process_running(std::uint32_t pid);

// Raises this process's limit on open descriptors as far as the system lets
// it (the soft limit up to the hard one) and returns the limit now in force;
// 0 where the system puts no such limit on sockets and files (Windows).
std::uint64_t raise_open_file_limit();

// The machine's physical memory in bytes; 0 when the system does not say.
std::uint64_t physical_memory_bytes();

// Why a file could not be opened for reading. not_regular: the name is a link,
// a folder, a pipe or a device, which the caller refuses as such; otherwise
// `cause` is the system's text.
struct OpenFailure {
    explicit OpenFailure(std::string why, bool refused = false)
        : cause(std::move(why)), not_regular(refused) {}
    std::string cause;
    bool not_regular = false;
};

// A regular file open for reading. Reads name their offset, so nothing depends
// on a shared file position.
class ReadOnlyFile {
  public:
    ReadOnlyFile() = default;
    ~ReadOnlyFile();
    ReadOnlyFile(ReadOnlyFile&& other) noexcept;
    ReadOnlyFile& operator=(ReadOnlyFile&& other) noexcept;
    ReadOnlyFile(const ReadOnlyFile&) = delete;
    ReadOnlyFile& operator=(const ReadOnlyFile&) = delete;

    // The open file's size and modification time (what the name points at
    // now does not matter).
    Result<FileStamp> stamp() const;
    // Up to `size` bytes from `offset` into `into`; 0 at the end of the file.
    Result<std::size_t> read_at(std::uint64_t offset, void* into, std::size_t size) const;

    // Takes over a regular file that was opened for reading elsewhere (below
    // a confined root, for one).
    static ReadOnlyFile adopt(NativeFile handle) { return ReadOnlyFile(handle); }

  private:
    friend Result<ReadOnlyFile, OpenFailure> open_regular_file(const std::filesystem::path& file);
    explicit ReadOnlyFile(NativeFile handle) : handle_(handle) {}
    NativeFile handle_ = kNoFile;
};

// Opens `file` for reading without following a link in its last component and
// without waiting on a pipe; anything but a regular file is refused with
// not_regular set.
Result<ReadOnlyFile, OpenFailure> open_regular_file(const std::filesystem::path& file);

// What a name in a folder is, never following a link: a symbolic link (or on
// Windows a junction) is a Link whatever it points at. The standard library
// cannot say so for Windows, where it follows them.
enum class EntryType { Missing, File, Folder, Link, Other };
EntryType entry_type(const std::filesystem::path& path);
// The same for an entry of a folder listing; on Linux the listing's own type
// answers without another look at the disk.
EntryType entry_type(const std::filesystem::directory_entry& entry);

// A name's own kind and stamp, never following a link: for a link, the link's
// own. Missing also when a folder on the way is gone; Other when the system
// will not say (no permission, a name too long), with no stamp.
struct NameStamp {
    EntryType type = EntryType::Missing;
    FileStamp stamp;
};
NameStamp name_stamp(const std::filesystem::path& path);

// One name of a folder listing, as entry_type would call it. stamp is read for
// a file whose name the caller asked about.
struct ListedName {
    std::filesystem::path::string_type name;
    EntryType type = EntryType::Other;
    std::optional<FileStamp> stamp;
};
struct FolderListing {
    FileStamp stamp;  // the folder's own, read before its names
    std::vector<ListedName> names;
};
using WantsStamp = std::function<bool(const std::filesystem::path::string_type& name)>;
// The names in a folder (without "." and ".."), and the stamps of the files
// that `wants_stamp` accepts, in one walk over the folder. Missing when the
// folder is gone or is no folder (a link to one included: it is not opened);
// Other when it cannot be read to the end. A file that vanishes between its
// name and its stamp is left out.
std::variant<FolderListing, StampError> list_folder(const std::filesystem::path& folder,
                                                    const WantsStamp& wants_stamp);

// What a folder below a root is, walked one name at a time from the open root
// without following a link: Folder when every name on the way and the
// folder itself are folders; Link when one of them is a link (or on Windows a
// junction); NotFolder when one is a file or anything else; Outside when the
// folder is not the root or below it by its names ("..", another drive).
enum class FolderCheck { Folder, Missing, Link, NotFolder, Outside, Other };
FolderCheck folder_below(const std::filesystem::path& root, const std::filesystem::path& folder);

// Whether the folder is the top of a whole system's disk: "/" on Linux (a
// folder where a disk is mounted is not: it is often a disk of its own for
// pictures), a drive's root (C:\ and the like), a share's root or a mounted
// volume on Windows. False when it cannot be told (a folder that is missing).
bool is_volume_root(const std::filesystem::path& folder);

// Asks the system's file manager to show `file` selected in its folder, which
// runs nothing; false where the system has no such request (the caller opens
// the folder) or it could not be asked.
bool select_in_file_manager(const std::filesystem::path& file);

// Gives the file `from` the second name `to` (a hard link); `to` must not exist.
// Fails on file systems without hard links; the error carries the system's text.
Status link_file(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace norvelle::platform
