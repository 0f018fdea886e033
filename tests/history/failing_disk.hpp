#pragma once
// SQLite's own file system with a switch: while it is on, every write to a
// file fails as a failing or full disk makes it fail, at the moment a test
// chooses. Installed as the default, so the history opens its files through
// it without knowing. A real full disk cannot do this on cue: SQLite reuses
// the space of its log, so a write there may need no new block at all.
#include <sqlite3.h>

#include <atomic>
#include <cstddef>

namespace norvelle::test {

class FailingDisk {
  public:
    // Installs it once for the whole test program; off until switched on.
    static void install() {
        static const bool installed = [] {
            real_ = sqlite3_vfs_find(nullptr);
            vfs_ = *real_;
            vfs_.zName = "failing-disk";
            vfs_.szOsFile = static_cast<int>(sizeof(File)) + real_->szOsFile;
            vfs_.xOpen = open;
            return sqlite3_vfs_register(&vfs_, /*makeDflt=*/1) == SQLITE_OK;
        }();
        (void)installed;
    }
    // `result`: what a write gets, a failing disk's error by default, or
    // SQLITE_FULL for a disk with no room left.
    static void fail_writes(bool on, int result = SQLITE_IOERR_WRITE) {
        result_.store(result);
        failing_.store(on);
    }
    // Writes refused since install.
    static std::size_t refused() { return refused_.load(); }

  private:
    struct File {
        sqlite3_file base;
        sqlite3_file* real;
    };
    static sqlite3_file* real_of(sqlite3_file* f) { return reinterpret_cast<File*>(f)->real; }

    static int open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* file, int flags, int* out_flags) {
        auto* mine = reinterpret_cast<File*>(file);
        mine->real = reinterpret_cast<sqlite3_file*>(mine + 1);
        mine->base.pMethods = nullptr;
        const int rc = real_->xOpen(real_, name, mine->real, flags, out_flags);
        if (mine->real->pMethods) {
            methods_for(mine->real->pMethods);
            mine->base.pMethods = &methods_;
        }
        return rc;
    }

    static void methods_for(const sqlite3_io_methods* real) {
        static const bool made = [real] {
            methods_ = *real;
            methods_.xClose = [](sqlite3_file* f) {
                sqlite3_file* r = real_of(f);
                return r->pMethods->xClose(r);
            };
            methods_.xRead = [](sqlite3_file* f, void* buf, int n, sqlite3_int64 at) {
                sqlite3_file* r = real_of(f);
                return r->pMethods->xRead(r, buf, n, at);
            };
            methods_.xWrite = [](sqlite3_file* f, const void* buf, int n, sqlite3_int64 at) {
                if (failing_.load()) {
                    ++refused_;
                    return result_.load();
                }
                sqlite3_file* r = real_of(f);
                return r->pMethods->xWrite(r, buf, n, at);
            };
            methods_.xTruncate = [](sqlite3_file* f, sqlite3_int64 size) {
                sqlite3_file* r = real_of(f);
                return r->pMethods->xTruncate(r, size);
            };
            methods_.xSync = [](sqlite3_file* f, int flags) {
                sqlite3_file* r = real_of(f);
                return r->pMethods->xSync(r, flags);
            };
            methods_.xFileSize = [](sqlite3_file* f, sqlite3_int64* size) {
                sqlite3_file* r = real_of(f);
                return r->pMethods->xFileSize(r, size);
            };
            methods_.xLock = [](sqlite3_file* f, int level) {
                sqlite3_file* r = real_of(f);
                return r->pMethods->xLock(r, level);
            };
            methods_.xUnlock = [](sqlite3_file* f, int level) {
                sqlite3_file* r = real_of(f);
                return r->pMethods->xUnlock(r, level);
            };
            methods_.xCheckReservedLock = [](sqlite3_file* f, int* out) {
                sqlite3_file* r = real_of(f);
                return r->pMethods->xCheckReservedLock(r, out);
            };
            methods_.xFileControl = [](sqlite3_file* f, int op, void* arg) {
                sqlite3_file* r = real_of(f);
                return r->pMethods->xFileControl(r, op, arg);
            };
            methods_.xSectorSize = [](sqlite3_file* f) {
                sqlite3_file* r = real_of(f);
                return r->pMethods->xSectorSize(r);
            };
            methods_.xDeviceCharacteristics = [](sqlite3_file* f) {
                sqlite3_file* r = real_of(f);
                return r->pMethods->xDeviceCharacteristics(r);
            };
            if (real->iVersion >= 2) {
                methods_.xShmMap = [](sqlite3_file* f, int page, int size, int extend, void volatile** out) {
                    sqlite3_file* r = real_of(f);
                    return r->pMethods->xShmMap(r, page, size, extend, out);
                };
                methods_.xShmLock = [](sqlite3_file* f, int offset, int n, int flags) {
                    sqlite3_file* r = real_of(f);
                    return r->pMethods->xShmLock(r, offset, n, flags);
                };
                methods_.xShmBarrier = [](sqlite3_file* f) {
                    sqlite3_file* r = real_of(f);
                    r->pMethods->xShmBarrier(r);
                };
                methods_.xShmUnmap = [](sqlite3_file* f, int remove) {
                    sqlite3_file* r = real_of(f);
                    return r->pMethods->xShmUnmap(r, remove);
                };
            }
            if (real->iVersion >= 3) {
                methods_.xFetch = [](sqlite3_file* f, sqlite3_int64 at, int n, void** out) {
                    sqlite3_file* r = real_of(f);
                    return r->pMethods->xFetch(r, at, n, out);
                };
                methods_.xUnfetch = [](sqlite3_file* f, sqlite3_int64 at, void* p) {
                    sqlite3_file* r = real_of(f);
                    return r->pMethods->xUnfetch(r, at, p);
                };
            }
            return true;
        }();
        (void)made;
    }

    static inline sqlite3_vfs* real_ = nullptr;
    static inline sqlite3_vfs vfs_{};
    static inline sqlite3_io_methods methods_{};
    static inline std::atomic<bool> failing_{false};
    static inline std::atomic<int> result_{SQLITE_IOERR_WRITE};
    static inline std::atomic<std::size_t> refused_{0};
};

}  // namespace norvelle::test
