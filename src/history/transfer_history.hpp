#pragma once
// The transfer history: the durable memory of what happened to every file that
// entered the program, so that after a stop, a crash or a restart nothing
// received is lost and nothing is sent twice. One JSON file, rewritten whole on
// every change through a temporary file, a flush to the device, a backup copy
// of the previous state and a rename.
//
// The changing operations block (they save before returning): tasks call them
// through the blocking pool. snapshot is asynchronous and reads on the pool.
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "platform/byte_buffer.hpp"
#include "platform/files.hpp"
#include "runtime/async_semaphore.hpp"
#include "runtime/runtime.hpp"

namespace norvelle {

inline constexpr const char* kHistoryFileName = "transfer-history.json";
inline constexpr const char* kHistoryDamaged =
    "転送履歴が破損しています。履歴を保護するため起動を中止しました";
inline constexpr const char* kHistoryLockBroken = "転送履歴ロックが破損しました";
inline constexpr const char* kHistoryBadLocation = "転送履歴の保存先が不正です";
inline constexpr const char* kHistoryCannotSave = "転送履歴を保存できません";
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
    FileVersion version;
    ByteBuffer bytes;  // exactly the bytes `version` describes
};

// FNV-1a, 64 bits, with the published start value and prime; `state` lets a
// caller hash a file in chunks.
inline constexpr std::uint64_t kFnvOffset = 0xcbf29ce484222325ULL;
std::uint64_t fnv1a(const void* data, std::size_t size, std::uint64_t state = kFnvOffset);

class TransferHistory {
  public:
    // Reads transfer-history.json in `folder` (missing: empty history). Refuses a
    // damaged file without touching it. Removes temporary files that earlier
    // saves of this history left behind.
    static Result<std::shared_ptr<TransferHistory>> load(const std::filesystem::path& folder,
                                                         rt::asio::thread_pool& pool);

    // The file's content and version, read once on the blocking pool; at most two
    // reads run at a time.
    rt::Task<Result<FileSnapshot>> snapshot(std::filesystem::path file);
    // The version alone, hashed while reading in chunks (nothing held in memory).
    rt::Task<Result<FileVersion>> version_of(std::filesystem::path file);
    // The same of a file already open; `file` only names it in errors.
    rt::Task<Result<FileVersion>> version_of(platform::ReadOnlyFile opened, std::filesystem::path file);

    Result<std::optional<Record>> lookup(const std::filesystem::path& file);

    // The changes save before they return and give back the record as it stands
    // then, so a caller need not look it up again. A mark for content other
    // than the record's changes nothing and still saves; a mark for a path with
    // no record fails with kHistoryNoRecord and saves nothing. After a failed
    // save the record is as it was before the call.
    Result<Record> confirm(const std::filesystem::path& file, const FileVersion& version, bool ftp_confirmed);
    Result<Record> mark_receive_logged(const std::filesystem::path& file, std::uint64_t size,
                                       std::uint64_t hash);
    Result<Record> mark_processed(const std::filesystem::path& file, std::uint64_t size, std::uint64_t hash);
    Result<Record> reserve(const std::filesystem::path& file, std::uint64_t size, std::uint64_t hash,
                           Reservation reservation);
    // Keys below root (component by component) that are confirmed and not processed.
    Result<std::vector<std::filesystem::path>> unfinished_paths(const std::filesystem::path& root);

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path backup_path() const;

    // The JSON text of a map, as saved; exposed for tests and benchmarks.
    using Records = std::map<std::filesystem::path, Record>;
    static Result<std::string> serialize(const Records& records);
    // One member of the file's object: "path":{...}.
    static Result<std::string> serialize_member(const std::filesystem::path& file, const Record& record);
    static Result<Records> parse(std::string_view text);

    TransferHistory(std::filesystem::path path, Records records, rt::asio::thread_pool& pool);

  private:
    template <class Change>
    Result<Record> change(const std::filesystem::path& file, Change&& apply);
    Status save_locked();
    // Opens file unless it is given open; on the blocking pool, under a read permit.
    rt::Task<Result<FileSnapshot>> read_file(std::filesystem::path file, bool keep_bytes,
                                             const platform::ReadOnlyFile* opened = nullptr);

    std::filesystem::path path_;
    std::mutex mutex_;
    bool broken_ = false;
    Records records_;
    // Each record's JSON text, kept beside the map so a save only re-encodes the
    // record that changed and otherwise copies bytes.
    std::map<std::filesystem::path, std::string> fragments_;
    std::size_t last_size_ = 0;
    rt::AsyncSemaphore snapshot_slots_{kSnapshotSlots};
    rt::asio::thread_pool& pool_;
};

// Reads a file as one settled version (blocking). keep_bytes=false hashes in
// chunks and keeps nothing.
Result<FileSnapshot> read_settled_file(const std::filesystem::path& file, bool keep_bytes);
// The same of a file already open; `file` only names it in errors.
Result<FileSnapshot> read_settled_file(const platform::ReadOnlyFile& opened,
                                       const std::filesystem::path& file, bool keep_bytes);

}  // namespace norvelle
