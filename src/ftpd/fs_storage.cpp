#include "ftpd/fs_storage.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "ftpd/limits.hpp"
#include "runtime/runtime.hpp"

namespace norvelle::ftpd {

using namespace boost::asio::experimental::awaitable_operators;

namespace {

// Time one blocking call of an upload keeps a pool thread while bytes keep
// coming fast. Other blocking work waits at most this long behind a pool
// full of uploads; every slice's end costs a hand-over to a task thread and
// back, which on a loaded machine waits for a processor each way, so slices
// are long rather than short. The stop is looked at inside the slice, so it
// does not wait for its end; an upload that waits for its sender waits on
// the event loop, not in a slice.
constexpr std::chrono::milliseconds kPumpSlice{250};

// Lambdas given to run_blocking capture only pointers and references: the
// calling coroutine waits for the call, so what they point to outlives it.

class FsReader final : public FileReader {
  public:
    FsReader(std::shared_ptr<ConfinedFile> file, std::uint64_t offset, boost::asio::thread_pool& pool)
        : file_(std::move(file)), offset_(offset), pool_(&pool) {}

    rt::Task<Outcome<std::size_t>> read(std::span<char> buf) override {
        auto r = co_await rt::run_blocking(
            *pool_, [f = file_.get(), buf, off = offset_] { return f->read_at(buf, off); });
        if (r) offset_ += *r;
        co_return r;
    }

  private:
    std::shared_ptr<ConfinedFile> file_;
    std::uint64_t offset_;
    boost::asio::thread_pool* pool_;
};

// Entries per batch of a listing: a few tens of kilobytes, however large the folder.
constexpr std::size_t kListBatch = 256;

class FsListing final : public DirectoryReader {
  public:
    FsListing(ConfinedListing listing, boost::asio::thread_pool& pool)
        : listing_(std::move(listing)), pool_(&pool) {}

    rt::Task<Outcome<std::vector<DirEntry>>> next() override {
        co_return co_await rt::run_blocking(*pool_, [l = &listing_] { return l->next(kListBatch); });
    }

  private:
    ConfinedListing listing_;
    boost::asio::thread_pool* pool_;
};

// Reads from source until buf is full or the client has sent everything.
rt::Task<void> fill(DataSource& source, std::span<char> buf, Outcome<std::size_t>& out) {
    std::size_t got = 0;
    while (got < buf.size()) {
        auto r = co_await source.read_some(buf.subspan(got));
        if (!r) {
            out = r.error();
            co_return;
        }
        if (*r == 0) break;
        got += *r;
    }
    out = got;
}

rt::Task<void> write_chunk(boost::asio::thread_pool& pool, std::shared_ptr<ConfinedFile> file,
                           std::span<const char> data, std::uint64_t offset, Outcome<void>& out) {
    ConfinedFile* f = file.get();
    out = co_await rt::run_blocking(pool, [f, data, offset] { return f->write_all_at(data, offset); });
}

}  // namespace

Result<FilesystemStorage> FilesystemStorage::open(const std::filesystem::path& root,
                                                  boost::asio::thread_pool& pool) {
    auto dir = ConfinedDir::open(root);
    if (!dir) return std::move(dir).error();
    return FilesystemStorage(std::move(*dir), pool);
}

StorageFactory FilesystemStorage::factory() const {
    return [dir = dir_, pool = pool_]() -> std::unique_ptr<Storage> {
        return std::make_unique<FilesystemStorage>(dir, *pool);
    };
}

rt::Task<Outcome<Metadata>> FilesystemStorage::metadata(const User&, std::string path) {
    co_return co_await rt::run_blocking(*pool_, [d = dir_.get(), &p = path] { return d->metadata(p); });
}

rt::Task<Outcome<std::unique_ptr<DirectoryReader>>> FilesystemStorage::open_listing(const User&,
                                                                                    std::string path) {
    auto listing =
        co_await rt::run_blocking(*pool_, [d = dir_.get(), &p = path] { return d->open_listing(p); });
    if (!listing) co_return listing.error();
    co_return std::unique_ptr<DirectoryReader>(std::make_unique<FsListing>(std::move(*listing), *pool_));
}

rt::Task<Outcome<std::unique_ptr<FileReader>>> FilesystemStorage::download(const User&, std::string path,
                                                                           std::uint64_t offset) {
    auto file =
        co_await rt::run_blocking(*pool_, [d = dir_.get(), &p = path, offset]() -> Outcome<ConfinedFile> {
            auto f = d->open_read(p);
            if (!f) return f;
            auto size = f->size();
            if (!size) return size.error();
            if (offset > *size)
                return StorageError{ErrorKind::InvalidOffset, "restart offset beyond the end of the file"};
            return f;
        });
    if (!file) co_return file.error();
    co_return std::unique_ptr<FileReader>(
        std::make_unique<FsReader>(std::make_shared<ConfinedFile>(std::move(file.value())), offset, *pool_));
}

rt::Task<Outcome<Stored>> FilesystemStorage::upload(const User& user, std::string path, UploadStart start,
                                                    DataSource& source) {
    auto written = co_await write(user, path, start, source);
    if (!written) co_return written.error();
    co_return Stored{*written, std::move(path)};
}

rt::Task<Outcome<std::uint64_t>> FilesystemStorage::write(const User&, const std::string& path,
                                                          UploadStart start, DataSource& source) {
    std::uint64_t offset = 0;
    auto opened = co_await rt::run_blocking(
        *pool_, [d = dir_.get(), &path, start, &offset] { return d->open_write(path, start, offset); });
    if (!opened) co_return opened.error();
    auto file = std::make_shared<ConfinedFile>(std::move(opened.value()));
    constexpr std::size_t kChunk = limits::kTransferChunk;

    // Where the engine offers its socket, a blocking thread reads it and
    // writes the file itself, in time slices: no hand-over between threads
    // for every chunk. Between slices that found the socket empty, the wait
    // for more happens on the event loop.
    if (auto stream = co_await source.open_native()) {
        std::uint64_t total = 0;
        bool drained = true;
        for (;;) {
            if (drained) {
                if (auto ready = co_await source.wait_readable(); !ready) co_return ready.error();
            }
            const NativeStream* s = &*stream;
            ConfinedFile* f = file.get();
            const std::uint64_t at = offset + total;
            auto slice = co_await rt::run_blocking(*pool_, [s, f, at] {
                // A slice writes out all it receives, so its buffer need not
                // outlive it: each pool thread keeps one rather than taking a
                // fresh megabyte per upload, whose pages would fault in again
                // every time (a freed buffer's memory goes back to the system).
                thread_local const std::unique_ptr<char[]> buffer(new char[kChunk]);
                return pump_socket_to_file(*s, *f, at, {buffer.get(), kChunk}, kPumpSlice);
            });
            total += slice.bytes;
            if (slice.error) co_return *slice.error;
            if (slice.finished) co_return total;
            drained = slice.drained;
        }
    }

    // Otherwise two buffers: while one is written on the blocking pool, the
    // next chunk arrives from the network into the other.
    std::unique_ptr<char[]> front(new char[kChunk]);
    std::unique_ptr<char[]> back(new char[kChunk]);
    Outcome<std::size_t> filled{std::size_t{0}};
    co_await fill(source, {front.get(), kChunk}, filled);
    if (!filled) co_return filled.error();
    std::size_t n = *filled;
    std::uint64_t total = 0;
    while (n > 0) {
        Outcome<void> written;
        if (n < kChunk) {  // the client has sent everything
            co_await write_chunk(*pool_, file, {front.get(), n}, offset + total, written);
            if (!written) co_return written.error();
            total += n;
            break;
        }
        co_await (write_chunk(*pool_, file, {front.get(), n}, offset + total, written) &&
                  fill(source, {back.get(), kChunk}, filled));
        if (!written) co_return written.error();
        total += n;
        if (!filled) co_return filled.error();
        n = *filled;
        std::swap(front, back);
    }
    co_return total;
}

rt::Task<Outcome<void>> FilesystemStorage::remove_file(const User&, std::string path) {
    co_return co_await rt::run_blocking(*pool_, [d = dir_.get(), &p = path] { return d->remove_file(p); });
}

rt::Task<Outcome<std::string>> FilesystemStorage::rename(const User&, std::string from, std::string to) {
    auto renamed =
        co_await rt::run_blocking(*pool_, [d = dir_.get(), &f = from, &t = to] { return d->rename(f, t); });
    if (!renamed) co_return renamed.error();
    co_return std::move(to);
}

rt::Task<Outcome<void>> FilesystemStorage::remove_dir(const User&, std::string path) {
    co_return co_await rt::run_blocking(*pool_, [d = dir_.get(), &p = path] { return d->remove_dir(p); });
}

rt::Task<Outcome<void>> FilesystemStorage::make_dir(const User&, std::string path) {
    co_return co_await rt::run_blocking(*pool_, [d = dir_.get(), &p = path] { return d->make_dir(p); });
}

rt::Task<Outcome<void>> FilesystemStorage::change_dir(const User&, std::string path) {
    co_return co_await rt::run_blocking(*pool_, [d = dir_.get(), &p = path] { return d->check_dir(p); });
}

}  // namespace norvelle::ftpd
