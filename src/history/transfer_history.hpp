#pragma once
// The transfer history: the durable memory of what happened to every file that
// entered the program, so that after a stop, a crash or a restart nothing
// received is lost and nothing is sent twice. One SQLite database in the data
// folder, one row per file, written ahead to its log with a flush to the device
// on every change: a change costs the same whatever the history's size, and
// SQLite's atomic commit keeps the last good state through a crash. Nothing of
// the records is held in memory.
//
// Every operation on the records blocks (a change is on the device when it
// returns): tasks call them through the blocking pool, never on their own
// threads. snapshot and version_of are asynchronous and read on the pool.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "platform/byte_buffer.hpp"
#include "platform/files.hpp"
#include "runtime/async_semaphore.hpp"
#include "runtime/runtime.hpp"

namespace norvelle {

inline constexpr const char* kHistoryFileName = "transfer-history.db";
// The file of earlier versions: carried over into the database by the first
// start that finds no database, then kept under the second name, never read again.
inline constexpr const char* kHistoryJsonName = "transfer-history.json";
inline constexpr const char* kHistoryImportedName = "transfer-history.imported.json";
inline constexpr const char* kHistoryDamaged =
    "転送履歴が破損しています。履歴を保護するため起動を中止しました";
// The same for the database, with its path: "{}: {}".
inline constexpr const char* kHistoryDamagedAt = "{}: {}";
inline constexpr const char* kHistoryLockBroken = "転送履歴ロックが破損しました";
inline constexpr const char* kHistoryBadLocation = "転送履歴の保存先が不正です";
inline constexpr const char* kHistoryCannotSave = "転送履歴を保存できません";
inline constexpr const char* kHistoryCannotRead = "転送履歴を読み込めません";
inline constexpr const char* kHistoryCannotOpen = "転送履歴を開けません: {}";
inline constexpr const char* kHistoryImportFailed = "転送履歴の移行に失敗しました: {}";
inline constexpr const char* kHistoryJsonNotAFile = "転送履歴ファイルが通常のファイルではありません: {}";
inline constexpr const char* kPathNotText = "path contains invalid UTF-8 characters";
inline constexpr const char* kRecordNotText = "record contains invalid UTF-8 characters";
inline constexpr const char* kHistoryNoRecord = "転送履歴にこのファイルの記録がありません";
inline constexpr const char* kSnapshotCannotOpen = "ファイルを確定して読めません: {}";
inline constexpr const char* kSnapshotNotRegular = "空ファイルまたは通常ファイルではありません";
inline constexpr const char* kSnapshotChanged = "読み取り中にファイルが変更されました";
inline constexpr const char* kSnapshotTooLarge = "ファイルが大きすぎて読み込めません: {}";
inline constexpr std::size_t kSnapshotSlots = 2;

struct FileVersion {
    std::uint64_t size = 0;
    std::uint64_t modified_secs = 0;
    std::uint32_t modified_nanos = 0;
    std::uint64_t hash = 0;

    // The same content: equal size and hash (the modification time does not count).
    bool same_version(const FileVersion& other) const { return size == other.size && hash == other.hash; }
    bool same_content(std::uint64_t s, std::uint64_t h) const { return size == s && hash == h; }
    bool operator==(const FileVersion&) const = default;
};

struct EndpointId {
    std::string host;  // trimmed, ASCII lower case
    std::uint16_t port = 0;
    std::string username;
    bool operator==(const EndpointId&) const = default;
};

struct Reservation {
    EndpointId endpoint;
    std::string filename;
    bool operator==(const Reservation&) const = default;
};

struct Record {
    FileVersion version;
    bool ftp_confirmed = false;
    bool receive_logged = false;
    bool processed = false;
    std::optional<Reservation> reservation;
    bool operator==(const Record&) const = default;
};

struct FileSnapshot {
    FileVersion version;  // of the whole file
    ByteBuffer bytes;     // its first bytes, as many as the read was told to keep
};

// The most of a file a snapshot holds: the largest RAW a camera writes is
// about 200 MB (100 megapixels, 16 bits each, uncompressed), so 512 MiB
// leaves room for cameras to come and still refuses a file that would take
// the program's memory.
inline constexpr std::uint64_t kSnapshotMostHeld = std::uint64_t(512) << 20;

// What a snapshot keeps of the bytes it reads; it hashes them all.
struct KeepBytes {
    // Without `enough`, the whole file, which must be at most this many bytes
    // (else kSnapshotTooLarge, before anything is read); with it, at most this
    // many of the file's first bytes.
    std::uint64_t at_most = kSnapshotMostHeld;
    // Whether the bytes kept so far hold all the caller needs of the file:
    // asked once 1 MiB is kept, again each time that doubles, and at the end.
    std::function<bool(std::span<const std::uint8_t>)> enough;

    static KeepBytes nothing() {
        return {0, [](std::span<const std::uint8_t>) { return true; }};
    }
};

// FNV-1a, 64 bits, with the published start value and prime; `state` lets a
// caller hash a file in chunks.
inline constexpr std::uint64_t kFnvOffset = 0xcbf29ce484222325ULL;
std::uint64_t fnv1a(const void* data, std::size_t size, std::uint64_t state = kFnvOffset);

class TransferHistory {
  public:
    // Opens the database in `folder`. None there: carries the JSON file of
    // earlier versions over when there is one (in one transaction, checked
    // record by record, before that file is moved aside), or starts an empty
    // history. A file that is not a sound database of this program, or a JSON
    // file that is damaged, refuses the opening and is left as it is. Removes
    // temporary files that cut-off openings of this history left behind.
    static Result<std::shared_ptr<TransferHistory>> load(const std::filesystem::path& folder,
                                                         rt::asio::thread_pool& pool);
    ~TransferHistory();

    // The file's version and as much of its content as `keep` says, read once,
    // in chunks, on the blocking pool; at most two reads run at a time.
    rt::Task<Result<FileSnapshot>> snapshot(std::filesystem::path file, KeepBytes keep = {});
    // The version alone, hashed while reading in chunks (nothing held in memory).
    rt::Task<Result<FileVersion>> version_of(std::filesystem::path file);
    // The same of a file already open; `file` only names it in errors.
    rt::Task<Result<FileVersion>> version_of(platform::ReadOnlyFile opened, std::filesystem::path file);

    Result<std::optional<Record>> lookup(const std::filesystem::path& file);

    // The changes are on the device before they return and give back the
    // record as it stands then, so a caller need not look it up again. A mark
    // for content other than the record's changes nothing and is still
    // written; a mark for a path with no record fails with kHistoryNoRecord
    // and writes nothing. A change whose write fails leaves the record as it was.
    Result<Record> confirm(const std::filesystem::path& file, const FileVersion& version, bool ftp_confirmed);
    Result<Record> mark_receive_logged(const std::filesystem::path& file, std::uint64_t size,
                                       std::uint64_t hash);
    Result<Record> mark_processed(const std::filesystem::path& file, std::uint64_t size, std::uint64_t hash);
    Result<Record> reserve(const std::filesystem::path& file, std::uint64_t size, std::uint64_t hash,
                           Reservation reservation);
    // Keys below root (component by component) that are confirmed and not
    // processed, in path order. An index holds only those, so the cost does
    // not grow with the records that are done.
    Result<std::vector<std::filesystem::path>> unfinished_paths(const std::filesystem::path& root);

    // The database file.
    const std::filesystem::path& path() const { return path_; }

    // Every record of the history in `folder`, read without writing there (a
    // damaged file refused as by load); for tests and tools.
    using Records = std::map<std::filesystem::path, Record>;
    static Result<Records> read_records(const std::filesystem::path& folder);

    // The JSON file of earlier versions. read_json hands each record to `take`
    // as soon as it is read (a path given twice: both, the last one last),
    // stops at the first failure `take` gives and answers it; damage fails
    // with kHistoryDamaged. serialize writes the layout every earlier version
    // wrote (for tests and benchmarks that need such a file).
    using RecordSink = std::function<Status(const std::filesystem::path&, const Record&)>;
    static Status read_json(std::string_view text, const RecordSink& take);
    // The same from an open file, read a chunk at a time (constant memory).
    static Status read_json(const platform::ReadOnlyFile& file, const RecordSink& take);
    static Result<Records> parse(std::string_view text);
    static Result<std::string> serialize(const Records& records);
    // One member of the file's object: "path":{...}.
    static Result<std::string> serialize_member(const std::filesystem::path& file, const Record& record);

    struct Store;  // the connection and its statements
    TransferHistory(std::filesystem::path path, std::unique_ptr<Store> store, rt::asio::thread_pool& pool);

  private:
    template <class Change>
    Result<Record> change(const std::filesystem::path& file, Change&& apply);
    // Why the history takes no more work, if it takes none.
    Status refusal() const;
    // A failed call of the store: damage refuses all later work with the
    // damaged-history message; anything else is `message` with SQLite's text as its cause.
    Error failed(const std::string& message, bool damage, const std::string& cause);
    // Opens file unless it is given open; on the blocking pool, under a read permit.
    rt::Task<Result<FileSnapshot>> read_file(std::filesystem::path file, KeepBytes keep,
                                             const platform::ReadOnlyFile* opened = nullptr);

    std::filesystem::path path_;
    std::mutex mutex_;
    bool broken_ = false;
    bool damaged_ = false;
    std::unique_ptr<Store> store_;
    rt::AsyncSemaphore snapshot_slots_{kSnapshotSlots};
    rt::asio::thread_pool& pool_;
};

// Reads a file as one settled version (blocking), hashing it a chunk at a
// time and keeping what `keep` says. keep_bytes: the whole file, or nothing.
Result<FileSnapshot> read_settled_file(const std::filesystem::path& file, const KeepBytes& keep);
Result<FileSnapshot> read_settled_file(const std::filesystem::path& file, bool keep_bytes);
// The same of a file already open; `file` only names it in errors.
Result<FileSnapshot> read_settled_file(const platform::ReadOnlyFile& opened,
                                       const std::filesystem::path& file, const KeepBytes& keep);

}  // namespace norvelle
