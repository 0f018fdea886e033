// Reading a file as one settled version: its bytes and the version they are.
#include <fmt/format.h>

#include <algorithm>
#include <new>

#include "base/text.hpp"
#include "history/transfer_history.hpp"
#include "platform/files.hpp"

namespace norvelle {
namespace fs = std::filesystem;

std::uint64_t fnv1a(const void* data, std::size_t size, std::uint64_t state) {
    const auto* p = static_cast<const std::uint8_t*>(data);
    for (std::size_t i = 0; i < size; ++i) {
        state ^= p[i];
        state *= 0x100000001b3ULL;
    }
    return state;
}

namespace {

constexpr std::size_t kReadChunk = 1 << 20;

// A file is held whole only when it fits in half the machine's memory; a
// larger one would push the program out of memory instead of failing cleanly.
std::uint64_t max_held_bytes() {
    const std::uint64_t memory = platform::physical_memory_bytes();
    return memory == 0 ? std::uint64_t(1) << 32 : memory / 2;
}

}  // namespace

Result<FileSnapshot> read_settled_file(const fs::path& file, const KeepBytes& keep) {
    const std::string shown = path_to_text(file);
    // Never through a link, never a pipe or a device: only a regular file is a
    // picture the history can vouch for.
    auto opened = platform::open_regular_file(file);
    if (!opened) {
        if (opened.error().not_regular) return fail(kSnapshotNotRegular);
        return fail(fmt::format(kSnapshotCannotOpen, shown), opened.error().cause);
    }
    return read_settled_file(*opened, file, keep);
}

Result<FileSnapshot> read_settled_file(const fs::path& file, bool keep_bytes) {
    return read_settled_file(file, keep_bytes ? KeepBytes{} : KeepBytes::nothing());
}

Result<FileSnapshot> read_settled_file(const platform::ReadOnlyFile& f, const fs::path& file,
                                       const KeepBytes& keep) {
    const std::string shown = path_to_text(file);
    auto before = f.stamp();
    if (!before) return std::move(before).error();
    if (before->size == 0) return fail(kSnapshotNotRegular);
    const std::uint64_t length = before->size;
    const std::uint64_t most = std::min(keep.at_most, max_held_bytes());
    if (!keep.enough && length > most) return fail(fmt::format(kSnapshotTooLarge, shown));
    // The bytes that may be kept: the whole file, or at most `most` of its head.
    const std::uint64_t limit = keep.enough ? std::min(length, most) : length;

    // The kept bytes are read straight into their place; the rest, a chunk at
    // a time into one buffer. Memory not read into is never touched.
    FileSnapshot snap;
    std::vector<std::uint8_t> chunk;
    try {
        snap.bytes.resize(static_cast<std::size_t>(limit));
    } catch (const std::bad_alloc&) {
        return fail(fmt::format(kSnapshotTooLarge, shown));
    } catch (const std::length_error&) {
        return fail(fmt::format(kSnapshotTooLarge, shown));
    }

    std::uint64_t hash = kFnvOffset;
    std::uint64_t total = 0;
    std::uint64_t kept = 0;
    bool keeping = limit > 0;
    std::uint64_t ask_at = kReadChunk;
    // Up to the length and one chunk beyond: a file that grew is seen here.
    while (total <= length) {
        std::uint8_t* dst;
        std::size_t want;
        if (keeping) {
            dst = snap.bytes.data() + kept;
            want = static_cast<std::size_t>(std::min<std::uint64_t>(limit - kept, kReadChunk));
        } else {
            if (chunk.empty()) chunk.resize(kReadChunk);
            dst = chunk.data();
            want = chunk.size();
        }
        auto n = f.read_at(total, dst, want);
        if (!n) return std::move(n).error();
        if (*n == 0) break;
        hash = fnv1a(dst, *n, hash);
        total += *n;
        if (!keeping) continue;
        kept += *n;
        if (kept >= limit) {
            keeping = false;
        } else if (keep.enough && kept >= ask_at) {
            keeping = !keep.enough(std::span<const std::uint8_t>(snap.bytes.data(), kept));
            ask_at = kept * 2;
        }
    }
    snap.bytes.resize(static_cast<std::size_t>(kept));

    auto after = f.stamp();
    if (!after) return std::move(after).error();
    if (*after != *before || total != length) return fail(kSnapshotChanged);
    if (before->modified_secs < 0) return fail("modification time before 1970");

    snap.version =
        FileVersion{length, static_cast<std::uint64_t>(before->modified_secs), before->modified_nanos, hash};
    return snap;
}

rt::Task<Result<FileSnapshot>> TransferHistory::read_file(fs::path file, KeepBytes keep,
                                                          const platform::ReadOnlyFile* opened) {
    auto permit = co_await snapshot_slots_.async_acquire(rt::use_task);
    // The caller waits for the read, so what opened points to outlives it.
    co_return co_await rt::run_blocking(
        pool_, [file = std::move(file), keep = std::move(keep), opened]() -> Result<FileSnapshot> {
            try {
                return opened ? read_settled_file(*opened, file, keep) : read_settled_file(file, keep);
            } catch (const std::exception& e) {
                return fail(e.what());
            }
        });
}

rt::Task<Result<FileSnapshot>> TransferHistory::snapshot(fs::path file, KeepBytes keep) {
    co_return co_await read_file(std::move(file), std::move(keep));
}

rt::Task<Result<FileVersion>> TransferHistory::version_of(fs::path file) {
    auto snap = co_await read_file(std::move(file), KeepBytes::nothing());
    if (!snap) co_return std::move(snap).error();
    co_return snap->version;
}

rt::Task<Result<FileVersion>> TransferHistory::version_of(platform::ReadOnlyFile opened, fs::path file) {
    auto snap = co_await read_file(std::move(file), KeepBytes::nothing(), &opened);
    if (!snap) co_return std::move(snap).error();
    co_return snap->version;
}

}  // namespace norvelle
