#include "history/transfer_history.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <system_error>

#include "base/log.hpp"
#include "base/text.hpp"
#include "history/sqlite_db.hpp"
#include "platform/file_io.hpp"
#include "platform/files.hpp"

namespace norvelle {
namespace fs = std::filesystem;
using sqlite::Connection;
using sqlite::Failure;
using sqlite::Statement;

namespace {

// What marks a database as this program's history, and which layout it has.
constexpr std::int64_t kApplicationId = 0x4e564c48;  // "NVLH"
constexpr std::int64_t kSchemaVersion = 1;

// The layout, as SQLite keeps the statements that made it: a file whose
// schema says anything else is not this program's history. One row per file,
// keyed by its path; the four numbers of the version are stored as SQLite's
// signed 64-bit integers, bit for bit.
constexpr std::string_view kCreateRecords =
    "CREATE TABLE records (path TEXT NOT NULL PRIMARY KEY, size INTEGER NOT NULL, "
    "modified_secs INTEGER NOT NULL, modified_nanos INTEGER NOT NULL, hash INTEGER NOT NULL, "
    "ftp_confirmed INTEGER NOT NULL, receive_logged INTEGER NOT NULL, processed INTEGER NOT NULL, "
    "reserved_host TEXT, reserved_port INTEGER, reserved_username TEXT, reserved_filename TEXT) "
    "WITHOUT ROWID";
// Only the records a start must take up again, so finding them costs what
// they are, not what the history has done.
constexpr std::string_view kCreateUnfinished =
    "CREATE INDEX unfinished ON records (path) WHERE ftp_confirmed = 1 AND processed = 0";

constexpr std::string_view kColumns =
    "size, modified_secs, modified_nanos, hash, ftp_confirmed, receive_logged, processed, "
    "reserved_host, reserved_port, reserved_username, reserved_filename";
const std::string kSelect = fmt::format("SELECT {} FROM records WHERE path = ?1", kColumns);
const std::string kReplace = fmt::format(
    "INSERT OR REPLACE INTO records (path, {}) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, "
    "?10, ?11, ?12)",
    kColumns);
// INDEXED BY: should the index ever not serve this query, preparing it fails
// instead of quietly reading every record.
constexpr std::string_view kUnfinished =
    "SELECT path FROM records INDEXED BY unfinished WHERE ftp_confirmed = 1 AND processed = 0";
const std::string kAll = fmt::format("SELECT path, {} FROM records", kColumns);

// The page cache of the one connection that carries a JSON history over; the
// running history keeps SQLite's default (2 MiB).
constexpr const char* kImportCache = "PRAGMA cache_size = -32768";
// The write-ahead log is cut back to this after it was copied into the database.
constexpr const char* kLogLimit = "PRAGMA journal_size_limit = 4194304";

std::int64_t as_stored(std::uint64_t v) {
    return static_cast<std::int64_t>(v);
}
std::uint64_t as_read(std::int64_t v) {
    return static_cast<std::uint64_t>(v);
}

// The key of a path: its components joined again in the system's spelling,
// so spellings that compare equal as paths ("/a//b" and "/a/b") are one key.
std::string key_text(const fs::path& file) {
    fs::path joined;
    for (const auto& part : file) joined /= part;
    joined.make_preferred();
    return native_utf8(joined);
}

bool is_text(const Record& r) {
    if (!r.reservation) return true;
    const auto& res = *r.reservation;
    return is_valid_utf8(res.endpoint.host) && is_valid_utf8(res.endpoint.username) &&
           is_valid_utf8(res.filename);
}

// The record in the row's columns from `first` on, in kColumns' order.
Record row_record(const Statement& s, int first) {
    Record r;
    r.version = FileVersion{as_read(s.integer(first)), as_read(s.integer(first + 1)),
                            static_cast<std::uint32_t>(s.integer(first + 2)), as_read(s.integer(first + 3))};
    r.ftp_confirmed = s.integer(first + 4) != 0;
    r.receive_logged = s.integer(first + 5) != 0;
    r.processed = s.integer(first + 6) != 0;
    if (!s.is_null(first + 7))
        r.reservation = Reservation{
            EndpointId{std::string(s.text(first + 7)), static_cast<std::uint16_t>(s.integer(first + 8)),
                       std::string(s.text(first + 9))},
            std::string(s.text(first + 10))};
    return r;
}

sqlite::Outcome<std::optional<Record>> select_record(Statement& select, const std::string& key) {
    select.reset().bind(1, key);
    auto row = select.step();
    if (!row) return std::move(row).error();
    std::optional<Record> out;
    if (*row) out = row_record(select, 0);
    select.reset();
    return out;
}

sqlite::Outcome<void> write_record(Statement& replace, const std::string& key, const Record& r) {
    replace.reset()
        .bind(1, key)
        .bind(2, as_stored(r.version.size))
        .bind(3, as_stored(r.version.modified_secs))
        .bind(4, std::int64_t(r.version.modified_nanos))
        .bind(5, as_stored(r.version.hash))
        .bind(6, std::int64_t(r.ftp_confirmed))
        .bind(7, std::int64_t(r.receive_logged))
        .bind(8, std::int64_t(r.processed));
    if (r.reservation) {
        replace.bind(9, r.reservation->endpoint.host)
            .bind(10, std::int64_t(r.reservation->endpoint.port))
            .bind(11, r.reservation->endpoint.username)
            .bind(12, r.reservation->filename);
    } else {
        replace.bind_null(9).bind_null(10).bind_null(11).bind_null(12);
    }
    auto done = replace.run();
    replace.reset();
    return done;
}

std::string damaged_at(const fs::path& file) {
    return fmt::format(kHistoryDamagedAt, kHistoryDamaged, path_to_text(file));
}

// Whether the open database is this program's history: its mark, its layout
// version and exactly the table and index it makes. The first read of a file
// that is no database at all fails here.
sqlite::Outcome<bool> is_ours(Connection& db) {
    auto id = db.integer("PRAGMA application_id");
    if (!id) return std::move(id).error();
    auto version = db.integer("PRAGMA user_version");
    if (!version) return std::move(version).error();
    if (*id != kApplicationId || *version != kSchemaVersion) return false;
    auto schema = db.prepare("SELECT type, name, sql FROM sqlite_schema");
    if (!schema) return std::move(schema).error();
    bool table = false, index = false;
    for (;;) {
        auto row = schema->step();
        if (!row) return std::move(row).error();
        if (!*row) break;
        const auto type = schema->text(0), name = schema->text(1), sql = schema->text(2);
        if (type == "table" && name == "records" && sql == kCreateRecords && !table)
            table = true;
        else if (type == "index" && name == "unfinished" && sql == kCreateUnfinished && !index)
            index = true;
        else
            return false;
    }
    return table && index;
}

// Opens `file` as this program's history. A file that is not (damage, or
// another program's database) is refused with the damaged-history message and
// left as it was: its log is not copied into it on close.
Result<Connection> open_checked(const fs::path& file) {
    auto db = Connection::open(file, Connection::Open::Existing);
    if (!db) {
        if (db.error().damage()) return fail(damaged_at(file), db.error().text);
        return fail(fmt::format(kHistoryCannotOpen, db.error().text));
    }
    auto ours = is_ours(*db);
    if (!ours || !*ours) {
        db->keep_log_on_close();
        if (ours && !*ours) return fail(damaged_at(file), "not this program's history");
        if (ours.error().damage()) return fail(damaged_at(file), ours.error().text);
        return fail(fmt::format(kHistoryCannotOpen, ours.error().text));
    }
    return std::move(*db);
}

// ------------------------------------------------------------ leftovers

// The process id in a temporary file's name, "<prefix><pid>-<sequence><suffix>";
// nothing when the name is not of that form.
std::optional<std::uint32_t> temp_file_pid(std::string_view name, std::string_view prefix,
                                           std::string_view suffix) {
    if (!name.starts_with(prefix) || !name.ends_with(suffix)) return std::nullopt;
    name.remove_prefix(prefix.size());
    if (name.size() < suffix.size()) return std::nullopt;
    name.remove_suffix(suffix.size());
    const auto dash = name.find('-');
    if (dash == std::string_view::npos || dash == 0 || dash + 1 == name.size()) return std::nullopt;
    for (std::size_t i = 0; i < name.size(); ++i)
        if (i != dash && (name[i] < '0' || name[i] > '9')) return std::nullopt;
    std::uint32_t pid = 0;
    const auto [end, ec] = std::from_chars(name.data(), name.data() + dash, pid);
    if (ec != std::errc() || end != name.data() + dash) return std::nullopt;
    return pid;
}

// Temporary files of openings that a crash cut off (a new database being made,
// with its journal), and of the saves of earlier versions. One whose process
// still runs may belong to work in progress (this process's own included),
// so only those of ended processes go.
void remove_leftovers(const fs::path& folder) {
    const std::string prefix = native_utf8(fs::path(kHistoryFileName).stem()) + ".";
    const std::string old_backup = "transfer-history.previous.json.";
    static constexpr std::string_view kSuffixes[] = {".tmp", ".tmp-journal", ".tmp-wal", ".tmp-shm"};
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = native_utf8(it->path().filename());
        std::optional<std::uint32_t> pid = temp_file_pid(name, old_backup, ".link");
        for (auto suffix : kSuffixes)
            if (!pid) pid = temp_file_pid(name, prefix, suffix);
        if (pid && !platform::process_running(*pid)) {
            std::error_code rm;
            fs::remove(it->path(), rm);
        }
    }
}

std::atomic<std::uint64_t> temp_sequence{0};

// ------------------------------------------------------------ a new database

// What carrying the JSON history over found.
struct Imported {
    std::size_t records = 0;  // records read, a path given twice counted twice
    std::size_t paths = 0;    // rows made
};

class NewDatabase {
  public:
    explicit NewDatabase(const fs::path& file)
        : file_(file),
          temp_(fs::path(file).replace_extension(fmt::format(
              ".{}-{}.tmp", platform::process_id(), temp_sequence.fetch_add(1, std::memory_order_relaxed)))) {
    }
    ~NewDatabase() {
        db_ = Connection();
        if (!placed_) {
            std::error_code ignored;
            fs::remove(temp_, ignored);
            fs::remove(fs::path(temp_) += "-journal", ignored);
        }
    }

    // The file with the layout, in one transaction that stays open for the records.
    Status begin() {
        // Made by us first, so it is the user's alone; SQLite reads an empty file
        // as an empty database.
        if (auto made = write_new_file_synced(temp_, ""); !made) return made;
        auto db = Connection::open(temp_, Connection::Open::Existing);
        if (!db) return fail(fmt::format(kHistoryCannotOpen, db.error().text));
        db_ = std::move(*db);
        // A rollback journal while it is made: once committed, the file holds
        // everything, with no log beside it to lose on the rename.
        for (const char* sql :
             {"PRAGMA journal_mode = DELETE", "PRAGMA synchronous = FULL", kImportCache, "BEGIN IMMEDIATE"})
            if (auto done = db_.exec(sql); !done)
                return fail(fmt::format(kHistoryCannotOpen, done.error().text));
        const std::string setup =
            fmt::format("PRAGMA application_id = {}; PRAGMA user_version = {}; {}; {}", kApplicationId,
                        kSchemaVersion, kCreateRecords, kCreateUnfinished);
        if (auto done = db_.exec(setup.c_str()); !done)
            return fail(fmt::format(kHistoryCannotOpen, done.error().text));
        return {};
    }

    // Every record of the JSON file, then a check that each arrived as it was.
    Result<Imported> import(const platform::ReadOnlyFile& json) {
        auto replace = db_.prepare(kReplace);
        auto select = db_.prepare(kSelect);
        if (!replace || !select) return import_failed((replace ? select.error() : replace.error()).text);
        Imported counts;
        auto read = TransferHistory::read_json(json, [&](const fs::path& file, const Record& r) -> Status {
            const std::string key = key_text(file);
            auto before = select_record(*select, key);
            if (!before) return import_failed(before.error().text);
            if (!*before) ++counts.paths;
            if (auto written = write_record(*replace, key, r); !written)
                return import_failed(written.error().text);
            ++counts.records;
            return {};
        });
        if (!read) return std::move(read).error();
        if (auto done = db_.exec("COMMIT"); !done) return import_failed(done.error().text);

        // Read back: as many rows as paths, each as the file has it. A path the
        // file gives twice holds its last record, so the earlier ones differ;
        // no more may differ than there were repeats.
        auto rows = db_.integer("SELECT count(*) FROM records");
        if (!rows) return import_failed(rows.error().text);
        if (static_cast<std::size_t>(*rows) != counts.paths)
            return import_failed(fmt::format("{} rows for {} paths", *rows, counts.paths));
        std::size_t differ = 0;
        auto check = TransferHistory::read_json(json, [&](const fs::path& file, const Record& r) -> Status {
            auto row = select_record(*select, key_text(file));
            if (!row) return import_failed(row.error().text);
            if (!*row) return import_failed("a record is missing: " + log_safe(path_to_text(file)));
            if (!(**row == r)) ++differ;
            return {};
        });
        if (!check) return std::move(check).error();
        if (differ > counts.records - counts.paths)
            return import_failed(fmt::format("{} records differ from the file", differ));
        return counts;
    }

    Status commit() {
        if (db_.in_transaction())
            if (auto done = db_.exec("COMMIT"); !done) return fail(kHistoryCannotSave, done.error().text);
        return {};
    }

    // The log mode the history runs in, then the file under its own name.
    Status place() {
        auto mode = db_.text("PRAGMA journal_mode = WAL");
        if (!mode || *mode != "wal")
            return fail(
                fmt::format(kHistoryCannotOpen, mode ? "no write-ahead log: " + *mode : mode.error().text));
        db_ = Connection();
        if (auto renamed = rename_synced(temp_, file_); !renamed) return renamed;
        placed_ = true;
        return {};
    }

  private:
    static Error import_failed(const std::string& why) {
        return fail(fmt::format(kHistoryImportFailed, why));
    }

    fs::path file_;
    fs::path temp_;
    Connection db_;
    bool placed_ = false;
};

// The JSON file, moved aside under a name that says it was carried over (with
// a number when an earlier one is there), so nothing ever reads it again.
Status move_json_aside(const fs::path& folder) {
    fs::path aside = folder / kHistoryImportedName;
    std::error_code ec;
    for (int n = 2; fs::exists(aside, ec); ++n)
        aside = folder / fmt::format("transfer-history.imported-{}.json", n);
    return rename_synced(folder / kHistoryJsonName, aside);
}

// A database where there is none: the JSON history carried over, or empty.
Status make_database(const fs::path& folder, const fs::path& file) {
    const fs::path json = folder / kHistoryJsonName;
    std::error_code ec;
    std::optional<platform::ReadOnlyFile> text;
    if (fs::exists(fs::symlink_status(json, ec))) {
        auto opened = platform::open_regular_file(json);
        if (!opened) {
            if (opened.error().not_regular)
                return fail(fmt::format(kHistoryJsonNotAFile, path_to_text(json)));
            return fail(opened.error().cause);
        }
        text = std::move(*opened);
    }
    // Damage in the JSON file refuses the import half-way: the new file goes
    // again, and the JSON file stays as it is.
    const auto started = std::chrono::steady_clock::now();
    NewDatabase db(file);
    if (auto begun = db.begin(); !begun) return begun;
    Imported counts;
    if (text) {
        auto imported = db.import(*text);
        if (!imported) return std::move(imported).error();
        counts = *imported;
    } else if (auto committed = db.commit(); !committed) {
        return committed;
    }
    if (auto placed = db.place(); !placed) return placed;
    if (!text) return {};
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started)
            .count();
    log::get(log::kTransferHistory)
        ->info("imported {} records of {} into {} in {} ms", counts.paths, kHistoryJsonName, kHistoryFileName,
               ms);
    return move_json_aside(folder);
}

}  // namespace

// ------------------------------------------------------------ the history

struct TransferHistory::Store {
    Connection db;
    Statement select;
    Statement replace;
    Statement unfinished;
};

TransferHistory::TransferHistory(fs::path path, std::unique_ptr<Store> store, rt::asio::thread_pool& pool)
    : path_(std::move(path)), store_(std::move(store)), pool_(pool) {}

// The log stays beside the database when it closes (every connection keeps
// it): closing then costs no write, wherever the last user lets go, and the
// next opening reads it back as after a crash.
TransferHistory::~TransferHistory() = default;

Result<std::shared_ptr<TransferHistory>> TransferHistory::load(const fs::path& folder,
                                                               rt::asio::thread_pool& pool) {
    const fs::path file = folder / kHistoryFileName;
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return fail(ec.message());
    remove_leftovers(folder);
    if (!fs::exists(fs::symlink_status(file, ec))) {
        if (ec && ec != std::errc::no_such_file_or_directory) return fail(ec.message());
        if (auto made = make_database(folder, file); !made) return std::move(made).error();
    } else if (fs::exists(folder / kHistoryJsonName, ec)) {
        // The database was made from it and placed, and the move aside was cut off.
        if (auto moved = move_json_aside(folder); !moved) return std::move(moved).error();
    }

    auto db = open_checked(file);
    if (!db) return std::move(db).error();
    auto store = std::make_unique<Store>();
    store->db = std::move(*db);
    store->db.keep_log_on_close();
    for (const char* sql : {"PRAGMA synchronous = FULL", kLogLimit})
        if (auto done = store->db.exec(sql); !done)
            return fail(fmt::format(kHistoryCannotOpen, done.error().text));
    auto mode = store->db.text("PRAGMA journal_mode");
    if (!mode || *mode != "wal")
        return fail(
            fmt::format(kHistoryCannotOpen, mode ? "no write-ahead log: " + *mode : mode.error().text));
    auto select = store->db.prepare(kSelect);
    auto replace = store->db.prepare(kReplace);
    auto unfinished = store->db.prepare(kUnfinished);
    for (auto* prepared : {&select, &replace, &unfinished})
        if (!*prepared) return fail(fmt::format(kHistoryCannotOpen, prepared->error().text));
    store->select = std::move(*select);
    store->replace = std::move(*replace);
    store->unfinished = std::move(*unfinished);
    return std::make_shared<TransferHistory>(file, std::move(store), pool);
}

Result<TransferHistory::Records> TransferHistory::read_records(const fs::path& folder) {
    auto db = open_checked(folder / kHistoryFileName);
    if (!db) return std::move(db).error();
    db->keep_log_on_close();
    auto all = db->prepare(kAll);
    if (!all) return fail(kHistoryCannotRead, all.error().text);
    Records records;
    for (;;) {
        auto row = all->step();
        if (!row)
            return fail(row.error().damage() ? damaged_at(folder / kHistoryFileName) : kHistoryCannotRead,
                        row.error().text);
        if (!*row) return records;
        records.emplace(path_from_text(all->text(0)), row_record(*all, 1));
    }
}

Status TransferHistory::refusal() const {
    if (damaged_) return fail(damaged_at(path_));
    if (broken_) return fail(kHistoryLockBroken);
    return {};
}

Error TransferHistory::failed(const std::string& message, bool damage, const std::string& cause) {
    if (!damage) return fail(message, cause);
    if (!damaged_) {
        // From now on nothing is written to it: not even the log on close.
        damaged_ = true;
        log::get(log::kTransferHistory)->error("{} ({})", damaged_at(path_), cause);
    }
    return fail(damaged_at(path_), cause);
}

template <class Change>
Result<Record> TransferHistory::change(const fs::path& file, Change&& apply) {
    std::lock_guard lock(mutex_);
    if (auto refused = refusal(); !refused) return std::move(refused).error();
    try {
        const std::string key = key_text(file);
        if (!is_valid_utf8(key)) return fail(kPathNotText);
        auto current = select_record(store_->select, key);
        if (!current) return failed(kHistoryCannotRead, current.error().damage(), current.error().text);
        std::optional<Record> next = std::move(*current);
        apply(next);
        // The marks change a record that exists; for a path the history never
        // confirmed there is no record to give back, and nothing to write.
        if (!next) return fail(kHistoryNoRecord);
        // A reservation's name that is not UTF-8 could not travel back as text.
        if (!is_text(*next)) return fail(kRecordNotText);
        if (auto written = write_record(store_->replace, key, *next); !written) {
            // One statement is one transaction, which SQLite has undone; should
            // one still be open, it is undone here, or nothing more is written.
            if (store_->db.in_transaction() && !store_->db.exec("ROLLBACK")) broken_ = true;
            log::get(log::kTransferHistory)->warn("{} ({})", kHistoryCannotSave, written.error().text);
            Error error = failed(kHistoryCannotSave, written.error().damage(), written.error().text);
            // A full disk is the user's to clear: whoever shows the failure says so.
            if (written.error().full()) error.code = std::make_error_code(std::errc::no_space_on_device);
            return error;
        }
        return *next;
    } catch (...) {
        // A change cut off half-way: refuse all later work.
        broken_ = true;
        return fail(kHistoryLockBroken);
    }
}

Result<std::optional<Record>> TransferHistory::lookup(const fs::path& file) {
    std::lock_guard lock(mutex_);
    if (auto refused = refusal(); !refused) return std::move(refused).error();
    const std::string key = key_text(file);
    if (!is_valid_utf8(key)) return std::optional<Record>();  // never written: no record
    auto found = select_record(store_->select, key);
    if (!found) return failed(kHistoryCannotRead, found.error().damage(), found.error().text);
    return std::move(*found);
}

Result<Record> TransferHistory::confirm(const fs::path& file, const FileVersion& version,
                                        bool ftp_confirmed) {
    return change(file, [&](std::optional<Record>& r) {
        if (r && r->version.same_version(version)) {
            r->version = version;
            r->ftp_confirmed = r->ftp_confirmed || ftp_confirmed;
        } else {
            r = Record{version, ftp_confirmed, false, false, std::nullopt};
        }
    });
}

Result<Record> TransferHistory::mark_receive_logged(const fs::path& file, std::uint64_t size,
                                                    std::uint64_t hash) {
    return change(file, [&](std::optional<Record>& r) {
        if (r && r->version.same_content(size, hash)) r->receive_logged = true;
    });
}

Result<Record> TransferHistory::mark_processed(const fs::path& file, std::uint64_t size, std::uint64_t hash) {
    return change(file, [&](std::optional<Record>& r) {
        if (r && r->version.same_content(size, hash)) r->processed = true;
    });
}

Result<Record> TransferHistory::reserve(const fs::path& file, std::uint64_t size, std::uint64_t hash,
                                        Reservation reservation) {
    return change(file, [&](std::optional<Record>& r) {
        if (r && r->version.same_content(size, hash)) r->reservation = std::move(reservation);
    });
}

Result<std::vector<fs::path>> TransferHistory::unfinished_paths(const fs::path& root) {
    std::lock_guard lock(mutex_);
    if (auto refused = refusal(); !refused) return std::move(refused).error();
    std::vector<fs::path> out;
    Statement& query = store_->unfinished;
    query.reset();
    for (;;) {
        auto row = query.step();
        if (!row) return failed(kHistoryCannotRead, row.error().damage(), row.error().text);
        if (!*row) break;
        fs::path file = path_from_text(query.text(0));
        auto [root_end, file_it] = std::mismatch(root.begin(), root.end(), file.begin(), file.end());
        // Every component of root must match; an empty last component (root ends in "/") matches too.
        if (root_end == root.end() || (root_end->empty() && std::next(root_end) == root.end()))
            out.push_back(std::move(file));
    }
    query.reset();
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace norvelle
