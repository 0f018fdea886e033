#include "history/transfer_history.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <limits>
#include <new>
#include <nlohmann/json.hpp>
#include <system_error>

#include "base/log.hpp"
#include "base/text.hpp"
#include "platform/file_io.hpp"
#include "platform/files.hpp"

namespace norvelle {
namespace fs = std::filesystem;
using json = nlohmann::json;

std::uint64_t fnv1a(const void* data, std::size_t size, std::uint64_t state) {
    const auto* p = static_cast<const std::uint8_t*>(data);
    for (std::size_t i = 0; i < size; ++i) {
        state ^= p[i];
        state *= 0x100000001b3ULL;
    }
    return state;
}

// ---------------------------------------------------------------- reading files

namespace {

constexpr std::size_t kReadChunk = 1 << 20;

// A file is held whole only when it fits in half the machine's memory; a
// larger one would push the program out of memory instead of failing cleanly.
std::uint64_t max_held_bytes() {
    const std::uint64_t memory = platform::physical_memory_bytes();
    return memory == 0 ? std::uint64_t(1) << 32 : memory / 2;
}

}  // namespace

Result<FileSnapshot> read_settled_file(const fs::path& file, bool keep_bytes) {
    const std::string shown = path_to_text(file);
    // Never through a link, never a pipe or a device: only a regular file is a
    // picture the history can vouch for.
    auto opened = platform::open_regular_file(file);
    if (!opened) {
        if (opened.error().not_regular) return fail(kSnapshotNotRegular);
        return fail(fmt::format(kSnapshotCannotOpen, shown), opened.error().cause);
    }
    return read_settled_file(*opened, file, keep_bytes);
}

Result<FileSnapshot> read_settled_file(const platform::ReadOnlyFile& f, const fs::path& file,
                                       bool keep_bytes) {
    const std::string shown = path_to_text(file);
    auto before = f.stamp();
    if (!before) return std::move(before).error();
    if (before->size == 0) return fail(kSnapshotNotRegular);
    const std::uint64_t length = before->size;

    FileSnapshot snap;
    std::vector<std::uint8_t> chunk;
    if (keep_bytes && length > max_held_bytes()) return fail(fmt::format(kSnapshotTooLarge, shown));
    try {
        if (keep_bytes)
            snap.bytes.resize(length);
        else
            chunk.resize(std::min<std::uint64_t>(length, kReadChunk));
    } catch (const std::bad_alloc&) {
        return fail(fmt::format(kSnapshotTooLarge, shown));
    } catch (const std::length_error&) {
        return fail(fmt::format(kSnapshotTooLarge, shown));
    }

    std::uint64_t hash = kFnvOffset;
    std::uint64_t total = 0;
    for (;;) {
        std::uint8_t* dst;
        std::size_t want;
        if (keep_bytes) {
            // One byte more than the length: a file that grew is seen here.
            if (total >= length) {
                std::uint8_t probe;
                auto n = f.read_at(total, &probe, 1);
                if (!n) return std::move(n).error();
                total += *n;
                break;
            }
            dst = snap.bytes.data() + total;
            want = static_cast<std::size_t>(std::min<std::uint64_t>(length - total, kReadChunk));
        } else {
            dst = chunk.data();
            want = chunk.size();
        }
        auto n = f.read_at(total, dst, want);
        if (!n) return std::move(n).error();
        if (*n == 0) break;
        hash = fnv1a(dst, *n, hash);
        total += *n;
        if (!keep_bytes && total > length) break;
    }

    auto after = f.stamp();
    if (!after) return std::move(after).error();
    if (*after != *before || total != length) return fail(kSnapshotChanged);
    if (before->modified_secs < 0) return fail("modification time before 1970");

    snap.version =
        FileVersion{length, static_cast<std::uint64_t>(before->modified_secs), before->modified_nanos, hash};
    return snap;
}

rt::Task<Result<FileSnapshot>> TransferHistory::read_file(fs::path file, bool keep_bytes,
                                                          const platform::ReadOnlyFile* opened) {
    auto permit = co_await snapshot_slots_.async_acquire(rt::use_task);
    // The caller waits for the read, so what opened points to outlives it.
    co_return co_await rt::run_blocking(
        pool_, [file = std::move(file), keep_bytes, opened]() -> Result<FileSnapshot> {
            try {
                return opened ? read_settled_file(*opened, file, keep_bytes)
                              : read_settled_file(file, keep_bytes);
            } catch (const std::exception& e) {
                return fail(e.what());
            }
        });
}

rt::Task<Result<FileSnapshot>> TransferHistory::snapshot(fs::path file) {
    co_return co_await read_file(std::move(file), true);
}

rt::Task<Result<FileVersion>> TransferHistory::version_of(fs::path file) {
    auto snap = co_await read_file(std::move(file), false);
    if (!snap) co_return std::move(snap).error();
    co_return snap->version;
}

rt::Task<Result<FileVersion>> TransferHistory::version_of(platform::ReadOnlyFile opened, fs::path file) {
    auto snap = co_await read_file(std::move(file), false, &opened);
    if (!snap) co_return std::move(snap).error();
    co_return snap->version;
}

// ---------------------------------------------------------------- the JSON file

namespace {

// A SAX builder that keeps the last of duplicate paths at the top level (plain
// overwrite) but marks a member given twice inside a record, so validation can
// refuse it.
constexpr char kDuplicateMark = '\x01';

class Builder : public json::json_sax_t {
  public:
    json root;

    bool null() override { return put(nullptr); }
    bool boolean(bool v) override { return put(v); }
    bool number_integer(number_integer_t v) override { return put(v); }
    bool number_unsigned(number_unsigned_t v) override { return put(v); }
    bool number_float(number_float_t v, const string_t&) override { return put(v); }
    bool string(string_t& v) override { return put(std::move(v)); }
    bool binary(binary_t&) override { return false; }
    bool start_object(std::size_t) override {
        stack_.push_back(slot(json::object()));
        return true;
    }
    bool key(string_t& k) override {
        json* obj = stack_.back();
        key_ = stack_.size() >= 2 && obj->contains(k) ? kDuplicateMark + k : k;
        return true;
    }
    bool end_object() override {
        stack_.pop_back();
        return true;
    }
    bool start_array(std::size_t) override {
        stack_.push_back(slot(json::array()));
        return true;
    }
    bool end_array() override {
        stack_.pop_back();
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
        return false;
    }

  private:
    json* slot(json v) {
        if (stack_.empty()) {
            root = std::move(v);
            return &root;
        }
        json* top = stack_.back();
        if (top->is_object()) {
            json& place = (*top)[key_];
            place = std::move(v);
            return &place;
        }
        top->push_back(std::move(v));
        return &top->back();
    }
    template <class V>
    bool put(V&& v) {
        slot(json(std::forward<V>(v)));
        return true;
    }

    std::vector<json*> stack_;
    std::string key_;
};

struct Damaged {};

const json& member(const json& obj, const char* name) {
    if (!obj.is_object()) throw Damaged{};
    if (obj.contains(std::string(1, kDuplicateMark) + name)) throw Damaged{};
    auto it = obj.find(name);
    if (it == obj.end()) throw Damaged{};
    return *it;
}

template <class T>
T unsigned_member(const json& obj, const char* name) {
    const json& v = member(obj, name);
    if (!v.is_number_unsigned()) throw Damaged{};
    const auto n = v.get<std::uint64_t>();
    if (n > std::numeric_limits<T>::max()) throw Damaged{};
    return static_cast<T>(n);
}

bool bool_member(const json& obj, const char* name) {
    const json& v = member(obj, name);
    if (!v.is_boolean()) throw Damaged{};
    return v.get<bool>();
}

std::string string_member(const json& obj, const char* name) {
    const json& v = member(obj, name);
    if (!v.is_string()) throw Damaged{};
    return v.get<std::string>();
}

Record to_record(const json& obj) {
    if (!obj.is_object()) throw Damaged{};
    Record r;
    const json& v = member(obj, "version");
    r.version = FileVersion{
        unsigned_member<std::uint64_t>(v, "size"), unsigned_member<std::uint64_t>(v, "modified_secs"),
        unsigned_member<std::uint32_t>(v, "modified_nanos"), unsigned_member<std::uint64_t>(v, "hash")};
    r.ftp_confirmed = bool_member(obj, "ftp_confirmed");
    r.receive_logged = bool_member(obj, "receive_logged");
    r.processed = bool_member(obj, "processed");
    if (obj.contains(std::string(1, kDuplicateMark) + "reservation")) throw Damaged{};
    if (auto it = obj.find("reservation"); it != obj.end() && !it->is_null()) {
        const json& endpoint = member(*it, "endpoint");
        r.reservation = Reservation{
            EndpointId{string_member(endpoint, "host"), unsigned_member<std::uint16_t>(endpoint, "port"),
                       string_member(endpoint, "username")},
            string_member(*it, "filename")};
    }
    return r;
}

}  // namespace

Result<TransferHistory::Records> TransferHistory::parse(std::string_view text) {
    // The JSON reader takes a NUL byte for the end of the text, so whatever
    // follows one would pass unseen, and the next save would drop it. A NUL
    // never belongs in the file (inside strings it is escaped): it is damage.
    if (text.find('\0') != std::string_view::npos) return fail(kHistoryDamaged);
    Builder builder;
    bool ok = false;
    try {
        ok = json::sax_parse(text, &builder, json::input_format_t::json, /*strict=*/true);
    } catch (const std::exception&) {
        ok = false;
    }
    if (!ok || !builder.root.is_object()) return fail(kHistoryDamaged);
    Records records;
    try {
        for (auto& [key, value] : builder.root.items())
            records.emplace(path_from_text(key), to_record(value));
    } catch (const Damaged&) {
        return fail(kHistoryDamaged);
    }
    return records;
}

namespace {

using ordered_json = nlohmann::ordered_json;

// One record as the file holds it. ordered_json keeps the members in the order
// they are put in, the order every version of the file has had (json would sort
// them). Numbers are unsigned integers and are written as such, in decimal.
ordered_json encode(const Record& r) {
    ordered_json out = ordered_json::object();
    out["version"] = {{"size", r.version.size},
                      {"modified_secs", r.version.modified_secs},
                      {"modified_nanos", r.version.modified_nanos},
                      {"hash", r.version.hash}};
    out["ftp_confirmed"] = r.ftp_confirmed;
    out["receive_logged"] = r.receive_logged;
    out["processed"] = r.processed;
    if (r.reservation) {
        const EndpointId& e = r.reservation->endpoint;
        out["reservation"] = {{"endpoint", {{"host", e.host}, {"port", e.port}, {"username", e.username}}},
                              {"filename", r.reservation->filename}};
    } else {
        out["reservation"] = nullptr;
    }
    return out;
}

}  // namespace

// The text is compact (no white space) with text other than ASCII written as
// UTF-8. A control character in a string is written in JSON's short form where
// it has one (\n, \t...) and as \u00XX otherwise; older versions wrote \u00XX
// for all of them. Both read back to the same text, in this version and in
// the older ones, which read the file with the same JSON reader.
Result<std::string> TransferHistory::serialize_member(const fs::path& file, const Record& r) {
    const std::string key = native_utf8(file);
    if (!is_valid_utf8(key)) return fail("path contains invalid UTF-8 characters");
    try {
        std::string out = ordered_json(key).dump();
        out += ':';
        out += encode(r).dump();
        return out;
    } catch (const json::type_error&) {
        // A reservation's name that is not UTF-8: written as it is, the file
        // would be refused as damaged at the next start.
        return fail("record contains invalid UTF-8 characters");
    }
}

Result<std::string> TransferHistory::serialize(const Records& records) {
    std::string out = "{";
    for (const auto& [file, r] : records) {
        auto member = serialize_member(file, r);
        if (!member) return std::move(member).error();
        if (out.size() > 1) out += ',';
        out += *member;
    }
    out += '}';
    return out;
}

// ---------------------------------------------------------------- opening and saving

namespace {

fs::path with_extension(const fs::path& file, const std::string& ext) {
    fs::path p = file;
    p.replace_extension(ext);
    return p;
}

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

std::atomic<std::uint64_t> save_sequence{0};

// Makes `backup` hold the current file's bytes. The file is only ever replaced
// by a rename, never written in place, so a second name for it is as good as a
// copy and costs no I/O; where links are not possible, the bytes are copied.
Status keep_backup(const fs::path& file, const fs::path& backup) {
    fs::path staged = backup;
    staged += fmt::format(".{}-{}.link", platform::process_id(),
                          save_sequence.fetch_add(1, std::memory_order_relaxed));
    std::error_code ec;
    if (platform::link_file(file, staged)) {
        fs::rename(staged, backup, ec);
        if (!ec) return {};
        std::error_code ignored;
        fs::remove(staged, ignored);
        return fail(ec.message());
    }
    fs::copy_file(file, backup, fs::copy_options::overwrite_existing, ec);
    if (ec) return fail(ec.message());
    return {};
}

}  // namespace

TransferHistory::TransferHistory(fs::path path, Records records, rt::asio::thread_pool& pool)
    : path_(std::move(path)), records_(std::move(records)), pool_(pool) {}

fs::path TransferHistory::backup_path() const {
    return with_extension(path_, ".previous.json");
}

Result<std::shared_ptr<TransferHistory>> TransferHistory::load(const fs::path& folder,
                                                               rt::asio::thread_pool& pool) {
    const fs::path file = folder / kHistoryFileName;
    bool missing = false;
    auto text = read_whole_file(file, &missing);
    Records records;
    if (!text) {
        if (!missing) return std::move(text).error();
    } else {
        auto parsed = parse(*text);
        if (!parsed) return std::move(parsed).error();
        records = std::move(*parsed);
    }
    // Temporary files of saves that failed or were cut off by a crash. One whose
    // process still runs may belong to a save in progress (this process's own
    // included), so only those of ended processes go.
    const std::string temp_prefix = native_utf8(file.stem()) + ".";
    const std::string backup_prefix = native_utf8(with_extension(file, ".previous.json").filename()) + ".";
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = native_utf8(it->path().filename());
        auto pid = temp_file_pid(name, temp_prefix, ".tmp");
        if (!pid) pid = temp_file_pid(name, backup_prefix, ".link");
        if (pid && !platform::process_running(*pid)) {
            std::error_code rm;
            fs::remove(it->path(), rm);
        }
    }
    auto history = std::make_shared<TransferHistory>(file, std::move(records), pool);
    for (const auto& [key, record] : history->records_) {
        auto member = serialize_member(key, record);
        if (!member) return std::move(member).error();
        history->fragments_.emplace(key, std::move(*member));
    }
    history->last_size_ = text ? text->size() : 0;
    return history;
}

Status TransferHistory::save_locked() {
    if (!path_.has_parent_path()) return fail(kHistoryBadLocation);
    const fs::path folder = path_.parent_path();
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return fail(ec.message());

    const fs::path tmp =
        with_extension(path_, fmt::format(".{}-{}.tmp", platform::process_id(),
                                          save_sequence.fetch_add(1, std::memory_order_relaxed)));
    std::string text;
    text.reserve(last_size_ + 4096);
    text += '{';
    for (const auto& [key, member] : fragments_) {
        if (text.size() > 1) text += ',';
        text += member;
    }
    text += '}';
    auto remove_tmp = [&] {
        std::error_code ignored;
        fs::remove(tmp, ignored);
    };
    if (auto w = write_new_file_synced(tmp, text); !w) {
        remove_tmp();
        return w;
    }
    if (fs::exists(path_, ec)) {
        if (auto kept = keep_backup(path_, backup_path()); !kept) {
            remove_tmp();
            return kept;
        }
    }
    if (auto r = rename_synced(tmp, path_); !r) {
        remove_tmp();
        return fail(kHistoryCannotSave, r.error().message);
    }
    last_size_ = text.size();
    return {};
}

template <class Change>
Result<Record> TransferHistory::change(const fs::path& file, Change&& apply) {
    std::lock_guard lock(mutex_);
    if (broken_) return fail(kHistoryLockBroken);
    try {
        std::optional<Record> before;
        std::optional<std::string> before_text;
        if (auto it = records_.find(file); it != records_.end()) {
            before = it->second;
            before_text = fragments_.at(file);
        }
        auto undo = [&] {
            if (before) {
                records_[file] = *before;
                fragments_[file] = *before_text;
            } else {
                records_.erase(file);
                fragments_.erase(file);
            }
        };
        apply(records_);
        // The marks change a record that exists; for a path the history never
        // confirmed there is no record to give back, and nothing to save.
        const auto it = records_.find(file);
        if (it == records_.end()) return fail(kHistoryNoRecord);
        Status saved;
        if (auto member = serialize_member(file, it->second); member)
            fragments_[file] = std::move(*member);
        else
            saved = std::move(member).error();
        if (saved) saved = save_locked();
        if (!saved) {
            undo();
            log::get(log::kTransferHistory)->warn("{} ({})", saved.error().message, saved.error().cause);
            return std::move(saved).error();
        }
        return it->second;
    } catch (...) {
        // A change cut off half-way must never be saved: refuse all later work.
        broken_ = true;
        return fail(kHistoryLockBroken);
    }
}

Result<std::optional<Record>> TransferHistory::lookup(const fs::path& file) {
    std::lock_guard lock(mutex_);
    if (broken_) return fail(kHistoryLockBroken);
    auto it = records_.find(file);
    if (it == records_.end()) return std::optional<Record>();
    return std::optional<Record>(it->second);
}

Result<Record> TransferHistory::confirm(const fs::path& file, const FileVersion& version,
                                        bool ftp_confirmed) {
    return change(file, [&](Records& records) {
        auto it = records.find(file);
        if (it != records.end() && it->second.version.same_version(version)) {
            it->second.version = version;
            it->second.ftp_confirmed = it->second.ftp_confirmed || ftp_confirmed;
        } else {
            records[file] = Record{version, ftp_confirmed, false, false, std::nullopt};
        }
    });
}

Result<Record> TransferHistory::mark_receive_logged(const fs::path& file, std::uint64_t size,
                                                    std::uint64_t hash) {
    return change(file, [&](Records& records) {
        auto it = records.find(file);
        if (it != records.end() && it->second.version.same_content(size, hash))
            it->second.receive_logged = true;
    });
}

Result<Record> TransferHistory::mark_processed(const fs::path& file, std::uint64_t size, std::uint64_t hash) {
    return change(file, [&](Records& records) {
        auto it = records.find(file);
        if (it != records.end() && it->second.version.same_content(size, hash)) it->second.processed = true;
    });
}

Result<Record> TransferHistory::reserve(const fs::path& file, std::uint64_t size, std::uint64_t hash,
                                        Reservation reservation) {
    return change(file, [&](Records& records) {
        auto it = records.find(file);
        if (it != records.end() && it->second.version.same_content(size, hash))
            it->second.reservation = std::move(reservation);
    });
}

Result<std::vector<fs::path>> TransferHistory::unfinished_paths(const fs::path& root) {
    std::lock_guard lock(mutex_);
    if (broken_) return fail(kHistoryLockBroken);
    std::vector<fs::path> out;
    for (const auto& [file, r] : records_) {
        if (!r.ftp_confirmed || r.processed) continue;
        auto [root_end, file_it] = std::mismatch(root.begin(), root.end(), file.begin(), file.end());
        // Every component of root must match; an empty last component (root ends in "/") matches too.
        if (root_end == root.end() || (root_end->empty() && std::next(root_end) == root.end()))
            out.push_back(file);
    }
    return out;
}

}  // namespace norvelle
