#include "intake/ftp_storage.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <cctype>
#include <vector>

#include "base/log.hpp"
#include "base/text.hpp"
#include "ftpd/ftp_path.hpp"
#include "ftpd/limits.hpp"
#include "intake/processing.hpp"
#include "intake/upload_names.hpp"
#include "platform/stored_names.hpp"
#include "runtime/runtime.hpp"

namespace norvelle {

using namespace boost::asio::experimental::awaitable_operators;
namespace fs = std::filesystem;
using ftpd::ErrorKind;
using ftpd::Outcome;
using ftpd::StorageError;
using ftpd::UploadStart;

namespace {

// The one error for every stop path here, whether the stop is seen before, during or just after a
// transfer.
StorageError stopped() {
    return StorageError{ErrorKind::ConnectionClosed, "the receive service is stopping"};
}

StorageError local_error(std::string why) {
    return StorageError{ErrorKind::LocalError, std::move(why)};
}

// No peer writes, renames or deletes an aside file: it is the storage's alone until it goes.
bool names_aside(std::string_view ftp_path) {
    return AsideUploads::is_aside_name(ftpd::ftp_basename(ftp_path));
}

StorageError aside_name_refused() {
    return StorageError{ErrorKind::PermissionDenied, "the name is kept for uploads written aside"};
}

// "/DCIM/IMG_0011.JPG" -> "/DCIM"; "/IMG_0011.JPG" -> "".
std::string_view ftp_folder(std::string_view path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
}

// The n-th name beside path: ("/DCIM/IMG_0011.JPG", 1) -> "/DCIM/IMG_0011_1.JPG".
std::string numbered(std::string_view path, int n) {
    const std::size_t slash = path.rfind('/');
    const std::size_t name = slash == std::string_view::npos ? 0 : slash + 1;
    std::size_t dot = path.rfind('.');
    if (dot == std::string_view::npos || dot <= name) dot = path.size();
    return fmt::format("{}_{}{}", path.substr(0, dot), n, path.substr(dot));
}

// root joined with the FTP path's names; nothing for a ".." or a drive prefix.
std::optional<fs::path> local_path(const fs::path& root, const std::string& ftp_path) {
    fs::path out = root;
    std::size_t start = 0;
    while (start <= ftp_path.size()) {
        std::size_t end = ftp_path.find('/', start);
        if (end == std::string::npos) end = ftp_path.size();
        const std::string_view name(ftp_path.data() + start, end - start);
        start = end + 1;
        if (name.empty() || name == ".") continue;
        if (name == "..") return std::nullopt;
        // A drive prefix ("C:") or a backslash would be taken apart on Windows.
        if (name.find('\\') != std::string_view::npos) return std::nullopt;
        if (name.size() >= 2 && name[1] == ':' && std::isalpha(static_cast<unsigned char>(name[0])))
            return std::nullopt;
        out /= path_from_text(name);
    }
    return out;
}

// Runs work until it ends or the service stops, whichever comes first.
template <class T>
rt::Task<Outcome<T>> until_stopped(ServiceControl& control, const std::string& path,
                                   rt::Task<Outcome<T>> work) {
    auto raced = co_await (control.wait_stopped() || std::move(work));
    // An upload that ends in the same instant as the stop still counts as cut off.
    if (raced.index() == 0 || control.is_stopped()) {
        log::get(log::kFtpStorage)->info("upload of {} cut off by the stop", log_safe(path));
        co_return stopped();
    }
    co_return std::move(std::get<1>(raced));
}

StorageError no_room() {
    return StorageError{ErrorKind::InsufficientSpace, "the upload would leave less than the reserve free"};
}

StorageError changes_refused() {
    return StorageError{ErrorKind::PermissionDenied,
                        "only what this run stored and nobody confirmed may change"};
}

// Bytes the volume has beyond the reserve; nothing when the system cannot tell
// (then a full disk still fails the write itself).
std::optional<std::uint64_t> room_left(const fs::path& root) {
    std::error_code ec;
    const fs::space_info space = fs::space(root, ec);
    if (ec || space.available == static_cast<std::uintmax_t>(-1)) return std::nullopt;
    const std::uint64_t reserve = upload_reserve(space.capacity);
    return space.available > reserve ? space.available - reserve : 0;
}

// The reserve as an upload is written. The volume is looked at again once
// half of the room found last time is used (other uploads take their part
// meanwhile), at least every 8 MiB and at most every 64 KiB, so a fast upload
// costs a few looks a second and none crosses the reserve by more than what
// the others wrote since.
class Floor {
  public:
    explicit Floor(fs::path root) : root_(std::move(root)) {}
    bool due(std::size_t n) const { return written_ + n >= next_look_; }
    // Whether n more bytes may be written; looks at the volume when due.
    bool admit(std::size_t n) {
        if (refused_) return false;
        if (due(n)) {
            constexpr std::uint64_t kLeast = 64 << 10, kMost = 8 << 20;
            const auto room = room_left(root_);
            if (room && *room < n) {
                refused_ = true;
                return false;
            }
            const std::uint64_t step = room ? (*room - n) / 2 : kMost;
            next_look_ = written_ + n + std::clamp(step, kLeast, kMost);
        }
        written_ += n;
        return true;
    }
    bool refused() const { return refused_; }

  private:
    fs::path root_;
    std::uint64_t written_ = 0;
    std::uint64_t next_look_ = 0;
    std::atomic<bool> refused_{false};
};

// Hands the upload its bytes only while the service runs, so that nothing
// read after the stop reaches the disk, and while the volume keeps its reserve.
class GuardedSource final : public ftpd::DataSource {
  public:
    GuardedSource(ftpd::DataSource& inner, ServiceControl& control, const fs::path& root,
                  boost::asio::thread_pool& pool)
        : inner_(inner), control_(control), floor_(root), pool_(pool) {}
    bool out_of_room() const { return floor_.refused(); }

    rt::Task<Outcome<std::size_t>> read_some(std::span<char> buf) override {
        if (control_.is_stopped()) co_return stopped();
        auto n = co_await inner_.read_some(buf);
        if (control_.is_stopped()) co_return stopped();
        if (n && *n > 0) {
            const std::size_t got = *n;
            const bool admitted =
                floor_.due(got) ? co_await rt::run_blocking(pool_, [this, got] { return floor_.admit(got); })
                                : floor_.admit(got);
            if (!admitted) co_return no_room();
        }
        co_return n;
    }

    rt::Task<std::optional<ftpd::NativeStream>> open_native() override {
        if (control_.is_stopped()) co_return std::nullopt;
        auto stream = co_await inner_.open_native();
        if (stream) {
            // Both run on the blocking thread that moves the bytes, the first
            // before the bytes are written, the second right after it.
            stream->received = [inner = std::move(stream->received), &floor = floor_](std::size_t n) {
                floor.admit(n);
                if (inner) inner(n);
            };
            stream->should_stop = [inner = std::move(stream->should_stop), &control = control_,
                                   &floor = floor_] {
                return control.is_stopped() || floor.refused() || (inner && inner());
            };
        }
        co_return stream;
    }

    rt::Task<Outcome<void>> wait_readable() override {
        if (control_.is_stopped()) co_return stopped();
        co_return co_await inner_.wait_readable();
    }

  private:
    ftpd::DataSource& inner_;
    ServiceControl& control_;
    Floor floor_;
    boost::asio::thread_pool& pool_;
};

}  // namespace

std::uint64_t upload_reserve(std::uint64_t capacity) {
    return std::min(kMostUploadReserve, capacity / 10);
}

std::optional<fs::path> picture_key(const fs::path& root, const std::string& ftp_path) {
    auto file = local_path(root, ftp_path);
    if (!file || !is_supported_file(*file)) return std::nullopt;
    // One file, one key, whatever letter case the client named it in.
    return platform::stored_path(root, *file);
}

std::optional<fs::path> recorded_key(const fs::path& root, const std::string& ftp_path) {
    auto file = local_path(root, ftp_path);
    if (!file || !(is_supported_file(*file) || is_movie_file(*file))) return std::nullopt;
    return platform::stored_path(root, *file);
}

Result<SharedFilesystem> SharedFilesystem::create(const fs::path& folder,
                                                  std::shared_ptr<ServiceControl> control,
                                                  boost::asio::thread_pool& pool,
                                                  std::shared_ptr<TransferHistory> history,
                                                  std::shared_ptr<AsideUploads> aside) {
    auto inner = ftpd::FilesystemStorage::open(folder, pool);
    if (!inner) return std::move(inner).error();
    SharedFilesystem storage(std::make_shared<ftpd::FilesystemStorage>(std::move(*inner)), std::move(control),
                             pool, std::move(history), std::move(aside));
    storage.take_cut_uploads();
    return storage;
}

void SharedFilesystem::take_cut_uploads() {
    for (const auto& path : aside_->cut_below(root())) {
        auto meta = dir()->metadata(path);
        auto confirmed = confirmed_at(path);
        if (meta && meta->kind == ftpd::FileKind::File && confirmed && !*confirmed) {
            take_as_own(path);
            if (auto key = own_key(path)) own_->noted.insert(*key);
        } else {
            aside_->forget_cut(root(), path);
        }
    }
}

void SharedFilesystem::note(const std::string& path, bool cut) {
    auto key = own_key(path);
    if (!key) return;
    {
        std::lock_guard lock(own_->mutex);
        if (own_->noted.contains(*key) == cut) return;
        if (cut)
            own_->noted.insert(*key);
        else
            own_->noted.erase(*key);
    }
    if (cut)
        aside_->note_cut(root(), path);
    else
        aside_->forget_cut(root(), path);
}

ftpd::StorageFactory SharedFilesystem::factory() const {
    // Captures a copy, not this, so the factory stays usable after the object it came from is
    // gone.
    return [self = *this]() -> std::unique_ptr<ftpd::Storage> {
        return std::make_unique<SharedFilesystem>(self);
    };
}

// The completion listener gets this same handle, so it reads uploads back below the root they were
// written under.
const std::shared_ptr<ftpd::ConfinedDir>& SharedFilesystem::dir() const {
    return inner_->dir();
}

const fs::path& SharedFilesystem::root() const {
    return inner_->dir()->root();
}

rt::Task<Outcome<ftpd::Metadata>> SharedFilesystem::metadata(const ftpd::User& user, std::string path) {
    co_return co_await inner_->metadata(user, std::move(path));
}

rt::Task<Outcome<std::unique_ptr<ftpd::DirectoryReader>>> SharedFilesystem::open_listing(
    const ftpd::User& user, std::string path) {
    co_return co_await inner_->open_listing(user, std::move(path));
}

rt::Task<Outcome<std::unique_ptr<ftpd::FileReader>>> SharedFilesystem::download(const ftpd::User&,
                                                                                std::string path,
                                                                                std::uint64_t) {
    // The folder holds the photographer's own files too: no peer reads them.
    log::get(log::kFtpStorage)
        ->info("download of {} refused: the service only takes uploads", log_safe(path));
    co_return StorageError{ErrorKind::PermissionDenied, "the receive service only takes uploads"};
}

rt::Task<Outcome<ftpd::Stored>> SharedFilesystem::upload(const ftpd::User& user, std::string path,
                                                         UploadStart start, ftpd::DataSource& source) {
    if (control_->is_stopped()) co_return stopped();
    if (names_aside(path)) co_return aside_name_refused();
    if (auto refused = refused_upload_name(path)) {
        log::get(log::kFtpStorage)
            ->warn("upload of {} refused: {} is no name for a picture", log_safe(path), log_safe(*refused));
        co_return StorageError{ErrorKind::InvalidName, "no name for a picture"};
    }
    auto road = co_await rt::run_blocking(*pool_, [this, &path, start]() -> Outcome<Road> {
        if (auto room = room_left(root()); room && *room == 0) return no_room();
        return road_for(path, start);
    });
    if (!road) co_return road.error();
    GuardedSource guarded(source, *control_, root(), *pool_);
    const auto out_of_room = [&guarded](Outcome<ftpd::Stored> stored) -> Outcome<ftpd::Stored> {
        if (!stored && guarded.out_of_room()) return no_room();
        return stored;
    };
    switch (*road) {
        case Road::Refused:
            co_return changes_refused();
        case Road::Aside:
            co_return out_of_room(co_await upload_aside(user, path, start, guarded));
        case Road::Through:
            co_return co_await until_stopped(*control_, path, inner_->upload(user, path, start, guarded));
        case Road::InPlace:
        case Road::New: {
            const UploadStart at = *road == Road::New ? UploadStart{UploadStart::Mode::New, 0} : start;
            auto stored = co_await until_stopped(*control_, path, inner_->upload(user, path, at, guarded));
            // Something took the free name first: this upload goes beside it,
            // from its first byte (nothing of that file is copied).
            if (!stored && stored.error().kind == ErrorKind::AlreadyExists && *road == Road::New)
                co_return out_of_room(co_await upload_aside(user, path, {}, guarded));
            // Written or cut off on its way, the file is this run's: the camera may go on with it.
            const bool written = stored || stored.error().kind == ErrorKind::ConnectionClosed ||
                                 stored.error().kind == ErrorKind::InsufficientSpace || guarded.out_of_room();
            if (written)
                co_await rt::run_blocking(*pool_, [this, &path, cut = !stored] {
                    take_as_own(path);
                    note(path, cut);
                });
            co_return out_of_room(std::move(stored));
        }
    }
    co_return changes_refused();
}

// A confirmed picture is written aside; what the run stored and nobody
// confirmed is the camera's to replace or go on with; a free name takes a
// new file; any other file keeps its bytes.
Outcome<SharedFilesystem::Road> SharedFilesystem::road_for(const std::string& path, UploadStart start) {
    const bool resumed = start.mode != UploadStart::Mode::Replace;
    auto confirmed = confirmed_at(path);
    if (!confirmed) return confirmed.error();
    // The camera's own upload taken for complete goes on aside; nobody else's does.
    if (*confirmed) return resumed && !is_own(path) ? Road::Refused : Road::Aside;
    auto open = open_to_change(path);
    if (!open) return open.error();
    if (*open) return Road::InPlace;
    auto meta = dir()->metadata(path);
    if (!meta) {
        // Not there (or its folder is not: the write says so). APPE makes the
        // file; a restart offset into nothing is the inner storage's to refuse.
        return start.mode == UploadStart::Mode::At ? Road::Through : Road::New;
    }
    if (resumed) return Road::Refused;
    if (meta->kind != ftpd::FileKind::File) return Road::Through;
    return Road::Aside;
}

std::optional<fs::path> SharedFilesystem::own_key(const std::string& path) const {
    auto file = local_path(root(), path);
    if (!file) return std::nullopt;
    return platform::stored_path(root(), *file);
}

bool SharedFilesystem::is_own(const std::string& path) const {
    auto key = own_key(path);
    if (!key) return false;
    std::lock_guard lock(own_->mutex);
    return own_->keys.contains(*key);
}

void SharedFilesystem::take_as_own(const std::string& path) {
    auto key = own_key(path);
    if (!key) return;
    std::lock_guard lock(own_->mutex);
    own_->keys.insert(std::move(*key));
}

void SharedFilesystem::forget_own(const std::string& path) {
    auto key = own_key(path);
    if (!key) return;
    std::lock_guard lock(own_->mutex);
    own_->keys.erase(*key);
}

Outcome<bool> SharedFilesystem::open_to_change(const std::string& path) {
    if (!is_own(path)) return false;
    auto confirmed = confirmed_at(path);
    if (!confirmed) return confirmed.error();
    return !*confirmed;
}

Outcome<std::optional<FileVersion>> SharedFilesystem::confirmed_at(const std::string& path) {
    auto key = recorded_key(root(), path);
    if (!key) return std::optional<FileVersion>();
    auto record = history_->lookup(*key);
    // Without the history's word the name may hold a picture: nothing is written.
    if (!record) return local_error(record.error().message);
    if (!*record || !(*record)->ftp_confirmed) return std::optional<FileVersion>();
    return std::optional<FileVersion>((*record)->version);
}

rt::Task<Outcome<ftpd::Stored>> SharedFilesystem::upload_aside(const ftpd::User& user,
                                                               const std::string& path, UploadStart start,
                                                               ftpd::DataSource& source) {
    // A resumed upload goes on from the picture's first `head` bytes, which
    // the camera takes for its own; a restart offset past the picture's end
    // is refused as it would be anywhere.
    std::uint64_t head = 0;
    if (start.mode != UploadStart::Mode::Replace) {
        auto meta = co_await inner_->metadata(user, path);
        if (!meta) co_return meta.error();
        auto offset = ftpd::upload_offset(start, meta->size);
        if (!offset) co_return offset.error();
        head = *offset;
    }
    auto aside =
        co_await rt::run_blocking(*pool_, [this, &path] { return aside_->take(root(), ftp_folder(path)); });
    if (!aside) co_return local_error(aside.error().message);
    Outcome<void> ready;
    if (head > 0)
        ready =
            co_await rt::run_blocking(*pool_, [&, this] { return copy_head(path, aside->ftp_path, head); });
    Outcome<ftpd::Stored> stored;
    if (ready) {
        const UploadStart at =
            head > 0 ? UploadStart{UploadStart::Mode::At, head} : UploadStart{UploadStart::Mode::New, 0};
        auto written =
            co_await until_stopped(*control_, path, inner_->upload(user, aside->ftp_path, at, source));
        if (written)
            stored =
                co_await rt::run_blocking(*pool_, [&, this] { return settle(*aside, path, written->bytes); });
        else
            stored = written.error();
    } else {
        stored = ready.error();
    }
    // Whatever became of the bytes, the aside file goes (one that took a
    // picture's name is no longer there), and then its note.
    co_await rt::run_blocking(*pool_, [this, &aside] { discard(*aside); });
    co_return stored;
}

Outcome<void> SharedFilesystem::copy_head(const std::string& from, const std::string& to,
                                          std::uint64_t length) {
    auto source = dir()->open_read(from);
    if (!source) return source.error();
    std::uint64_t unused = 0;
    auto target = dir()->open_write(to, {UploadStart::Mode::New, 0}, unused);
    if (!target) return target.error();
    std::vector<char> buffer(ftpd::limits::kTransferChunk);
    for (std::uint64_t at = 0; at < length;) {
        const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), length - at));
        auto n = source->read_at({buffer.data(), want}, at);
        if (!n) return n.error();
        if (*n == 0) return local_error(log_safe(from) + " became shorter while it was read");
        if (auto written = target->write_all_at({buffer.data(), *n}, at); !written) return written.error();
        at += *n;
    }
    return {};
}

Outcome<SharedFilesystem::Content> SharedFilesystem::content_of(const std::string& path) {
    auto file = dir()->open_read(path);
    if (!file) return file.error();
    std::vector<char> buffer(ftpd::limits::kTransferChunk);
    Content content;
    for (;;) {
        auto n = file->read_at({buffer.data(), buffer.size()}, content.size);
        if (!n) return n.error();
        if (*n == 0) return content;
        content.hash = fnv1a(buffer.data(), *n, content.hash);
        content.size += *n;
    }
}

// Names are tried in order; each step decides on what the disk and the
// history say at that moment, and taking a name is one atomic rename that
// never replaces, so two uploads at once never end up under one name.
Outcome<SharedFilesystem::Placed> SharedFilesystem::place(const std::string& source,
                                                          const std::string& wanted, const Content& content) {
    for (int n = 0; n <= kMostNamesAlike; ++n) {
        const std::string name = n == 0 ? wanted : numbered(wanted, n);
        auto confirmed = confirmed_at(name);
        if (!confirmed) return confirmed.error();
        const bool same = *confirmed && (*confirmed)->same_content(content.size, content.hash);
        if (*confirmed && !same) continue;  // another picture's name
        auto moved = dir()->rename_new(source, name);
        if (moved) return Placed{name, true};  // free (a confirmed one put back where it was missing)
        if (moved.error().kind != ErrorKind::AlreadyExists) return moved.error();
        if (!same) continue;  // taken on the disk
        // These bytes are kept there already, unless the source is that very file.
        auto one = dir()->same_file(source, name);
        if (!one) return one.error();
        return Placed{name, *one};
    }
    return local_error(
        fmt::format("no free name beside {} up to number {}", log_safe(wanted), kMostNamesAlike));
}

Outcome<ftpd::Stored> SharedFilesystem::settle(const AsideUploads::Name& aside, const std::string& path,
                                               std::uint64_t bytes) {
    auto content = content_of(aside.ftp_path);
    if (!content) return content.error();
    // Placed now, the bytes would take a name that the listener, refusing
    // records once the service stops, leaves unrecorded: like an upload that
    // ends in the same instant as the stop, this one is cut off.
    if (control_->is_stopped()) return stopped();
    auto placed = place(aside.ftp_path, path, *content);
    if (!placed) return placed.error();
    auto logger = log::get(log::kFtpStorage);
    if (placed->path != path)
        logger->info("upload of {} {} {}: the name holds another picture", log_safe(path),
                     placed->source_placed ? "kept as" : "holds the bytes already kept as",
                     log_safe(placed->path));
    else
        logger->info("upload of {} holds the bytes of the picture of that name: {}", log_safe(path),
                     placed->source_placed ? "put back, it was missing" : "nothing changes");
    return ftpd::Stored{bytes, placed->path};
}

void SharedFilesystem::discard(const AsideUploads::Name& aside) {
    auto removed = dir()->remove_file(aside.ftp_path);
    if (!removed && removed.error().kind != ErrorKind::NotFound) {
        // The note stays, so the next start removes it.
        log::get(log::kFtpStorage)
            ->warn("aside upload {} stays until the next start: {}", log_safe(aside.ftp_path),
                   removed.error().message);
        return;
    }
    aside_->forget(aside);
}

rt::Task<Outcome<void>> SharedFilesystem::remove_file(const ftpd::User& user, std::string path) {
    if (names_aside(path)) co_return aside_name_refused();
    auto open = co_await rt::run_blocking(*pool_, [this, &path] { return open_to_change(path); });
    if (!open) co_return open.error();
    if (!*open) co_return changes_refused();
    auto removed = co_await inner_->remove_file(user, path);
    if (removed)
        co_await rt::run_blocking(*pool_, [this, &path] {
            note(path, false);
            forget_own(path);
        });
    co_return removed;
}

rt::Task<Outcome<std::string>> SharedFilesystem::rename(const ftpd::User& user, std::string from,
                                                        std::string to) {
    if (names_aside(from) || names_aside(to)) co_return aside_name_refused();
    if (auto refused = refused_upload_name(to)) {
        log::get(log::kFtpStorage)
            ->warn("rename onto {} refused: {} is no name for a picture", log_safe(to), log_safe(*refused));
        co_return StorageError{ErrorKind::InvalidName, "no name for a picture"};
    }
    // Only the run's own unconfirmed file moves; a name that holds a confirmed
    // picture or a file not stored in this run keeps it, and the file goes beside.
    enum class Way { Replace, Keep };
    auto way = co_await rt::run_blocking(*pool_, [this, &from, &to]() -> Outcome<Way> {
        auto open = open_to_change(from);
        if (!open) return open.error();
        if (!*open) return changes_refused();
        auto confirmed = confirmed_at(to);
        if (!confirmed) return confirmed.error();
        if (*confirmed) return Way::Keep;
        auto target_open = open_to_change(to);
        if (!target_open) return target_open.error();
        if (*target_open || !dir()->metadata(to)) return Way::Replace;
        return Way::Keep;
    });
    if (!way) co_return way.error();
    Outcome<std::string> renamed;
    if (*way == Way::Replace)
        renamed = co_await inner_->rename(user, from, to);
    else
        renamed = co_await rt::run_blocking(*pool_, [this, &from, &to] { return rename_keeping(from, to); });
    if (renamed)
        co_await rt::run_blocking(*pool_, [this, &from, &renamed] {
            note(from, false);
            forget_own(from);
            take_as_own(*renamed);
        });
    co_return renamed;
}

Outcome<std::string> SharedFilesystem::rename_keeping(const std::string& from, const std::string& to) {
    auto content = content_of(from);
    if (!content) return content.error();
    auto placed = place(from, to, *content);
    if (!placed) return placed.error();
    if (!placed->source_placed) {
        // The bytes are kept under the name already: the rename ends as if
        // done, without a second copy of them.
        if (auto removed = dir()->remove_file(from); !removed) return removed.error();
    }
    if (placed->path != to)
        log::get(log::kFtpStorage)
            ->info("rename of {} onto {} kept it as {}: the name holds another picture", log_safe(from),
                   log_safe(to), log_safe(placed->path));
    return placed->path;
}

rt::Task<Outcome<void>> SharedFilesystem::remove_dir(const ftpd::User& user, std::string path) {
    // The root itself is the inner storage's to refuse, as ever.
    const bool own = co_await rt::run_blocking(
        *pool_, [this, &path] { return is_own(path) || local_path(root(), path) == root(); });
    if (!own) co_return changes_refused();
    auto removed = co_await inner_->remove_dir(user, path);
    if (removed) co_await rt::run_blocking(*pool_, [this, &path] { forget_own(path); });
    co_return removed;
}

rt::Task<Outcome<void>> SharedFilesystem::make_dir(const ftpd::User& user, std::string path) {
    if (auto refused = refused_upload_name(path)) {
        log::get(log::kFtpStorage)
            ->warn("folder {} refused: {} is no name for a folder of pictures", log_safe(path),
                   log_safe(*refused));
        co_return StorageError{ErrorKind::InvalidName, "no name for a folder of pictures"};
    }
    auto made = co_await inner_->make_dir(user, path);
    if (made) co_await rt::run_blocking(*pool_, [this, &path] { take_as_own(path); });
    co_return made;
}

rt::Task<Outcome<void>> SharedFilesystem::change_dir(const ftpd::User& user, std::string path) {
    co_return co_await inner_->change_dir(user, std::move(path));
}

}  // namespace norvelle
