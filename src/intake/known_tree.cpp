#include "intake/known_tree.hpp"

#include <algorithm>
#include <chrono>
#include <string_view>
#include <utility>
#include <variant>

#include "intake/processing.hpp"

namespace norvelle {
namespace fs = std::filesystem;

namespace {

using platform::EntryType;
using platform::FileStamp;
using Name = fs::path::string_type;
using NameView = std::basic_string_view<fs::path::value_type>;

// File systems keep a folder's time in steps (two seconds on FAT, a clock
// tick elsewhere): a name added in the same step as a listing leaves the time
// where the listing saw it. A folder whose time is this close to the clock
// is therefore listed again on every pass until its time is older.
constexpr std::int64_t kRecentSeconds = 3;

// One supported file as last seen: 24 bytes.
struct KnownFile {
    std::uint64_t size;
    std::int64_t modified_secs;
    std::uint32_t name;  // where its name starts in the folder's names
    std::uint32_t modified_nanos : 30;
    std::uint32_t processed : 1;  // the history says this version is processed
};
static_assert(sizeof(KnownFile) == 24);

bool same_stamp(const KnownFile& file, const FileStamp& stamp) {
    return file.size == stamp.size && file.modified_secs == stamp.modified_secs &&
           file.modified_nanos == stamp.modified_nanos;
}

// The history records the size and time of the version it read.
bool processed_as_seen(const KnownFile& file, const Record& record) {
    return record.processed && file.size == record.version.size &&
           file.modified_secs == static_cast<std::int64_t>(record.version.modified_secs) &&
           file.modified_nanos == record.version.modified_nanos;
}

// A listing may give a file's stamp from the folder's own record of it
// (Windows does, updated when the file is closed), which can lag behind what
// the file says; the history holds what the file said when it was read. The
// file's own stamp settles which it is, so a processed file is not taken again.
void take_own_stamp(KnownFile& file, const fs::path& path) {
    const auto own = platform::stamp_of(path);
    if (const auto* stamp = std::get_if<FileStamp>(&own)) {
        file.size = stamp->size;
        file.modified_secs = stamp->modified_secs;
        file.modified_nanos = stamp->modified_nanos;
    }
}

bool wants_stamp(const Name& name) {
    return is_supported_name(name);
}

}  // namespace

struct KnownTree::Folder {
    explicit Folder(fs::path where) : path(std::move(where)) {}

    fs::path path;
    FileStamp stamp;  // its own, as it was when last listed
    // Listed at `stamp`, a time old enough that any later change moves it.
    bool trusted = false;
    std::uint32_t not_processed = 0;  // files whose mark is not set
    std::vector<KnownFile> files;     // in the order of the last listing
    Name names;                       // the files' names, each ended by a zero
    std::map<Name, std::unique_ptr<Folder>> subfolders;

    NameView name_of(const KnownFile& file) const { return NameView(names.c_str() + file.name); }
    void forget() {
        trusted = false;
        not_processed = 0;
        files = {};
        names = {};
        subfolders.clear();
    }
};

struct KnownTree::Walk {
    struct Visit {
        Folder* folder;
        FileStamp stamp;  // the folder's own, just read
    };

    // Finds a listed name among a folder's known files. A folder that did not
    // change lists its names in the same order as before, so each is looked
    // for first right after the last one found; only a name out of place costs
    // a search, in an index by name made the first time one is needed.
    class KnownFiles {
      public:
        explicit KnownFiles(const Folder& folder) : folder_(folder) {}

        const KnownFile* find(NameView name) {
            const auto& files = folder_.files;
            if (next_ < files.size() && folder_.name_of(files[next_]) == name) return &files[next_++];
            if (by_name_.empty() && !files.empty()) {
                by_name_.resize(files.size());
                for (std::uint32_t i = 0; i < by_name_.size(); ++i) by_name_[i] = i;
                std::sort(by_name_.begin(), by_name_.end(), [&](std::uint32_t a, std::uint32_t b) {
                    return folder_.name_of(files[a]) < folder_.name_of(files[b]);
                });
            }
            const auto it =
                std::lower_bound(by_name_.begin(), by_name_.end(), name,
                                 [&](std::uint32_t i, NameView n) { return folder_.name_of(files[i]) < n; });
            if (it == by_name_.end() || folder_.name_of(files[*it]) != name) return nullptr;
            next_ = *it + 1;
            return &files[*it];
        }

      private:
        const Folder& folder_;
        std::size_t next_ = 0;
        std::vector<std::uint32_t> by_name_;
    };

    bool full;
    TransferHistory& history;
    std::vector<fs::path>& open;
    KnownTreeCounts& counts;
    std::int64_t recent_from;  // a folder time from this second on is not trusted
    std::vector<Visit> todo{};

    void visit(Folder& folder, const FileStamp& now) {
        if (full || !folder.trusted || !(folder.stamp == now))
            list(folder);
        else
            look_at_subfolders(folder);
        ask_history(folder);
        ++counts.known_folders;
        counts.known_files += folder.files.size();
    }

    // Each subfolder's own time, read without following a link, decides
    // whether it is listed; one that is gone or no longer a folder is dropped.
    void look_at_subfolders(Folder& folder) {
        for (auto it = folder.subfolders.begin(); it != folder.subfolders.end();) {
            Folder& sub = *it->second;
            const platform::NameStamp now = platform::name_stamp(sub.path);
            if (now.type == EntryType::Folder) {
                todo.push_back({&sub, now.stamp});
            } else if (now.type == EntryType::Other) {
                sub.forget();  // cannot be looked at now: tried again on the next pass
                ++counts.known_folders;
            } else {
                it = folder.subfolders.erase(it);
                continue;
            }
            ++it;
        }
    }

    void list(Folder& folder) {
        ++counts.folders_listed;
        auto listed = platform::list_folder(folder.path, wants_stamp);
        if (std::holds_alternative<platform::StampError>(listed)) {
            // Gone (its parent drops it when listed again) or unreadable (tried
            // again on the next pass): nothing below it is known meanwhile.
            folder.forget();
            return;
        }
        auto& listing = std::get<platform::FolderListing>(listed);
        auto& names = listing.names;
        std::size_t file_count = 0;
        std::size_t name_units = 0;
        for (const auto& n : names)
            if (n.type == EntryType::File && n.stamp) ++file_count, name_units += n.name.size() + 1;

        std::vector<KnownFile> files;
        files.reserve(file_count);
        Name pool;
        pool.reserve(name_units);
        std::map<Name, std::unique_ptr<Folder>> subfolders;
        std::uint32_t not_processed = 0;
        KnownFiles known{folder};
        for (auto& n : names) {
            if (n.type == EntryType::Folder) {
                auto known_sub = folder.subfolders.extract(n.name);
                auto sub = known_sub ? std::move(known_sub.mapped())
                                     : std::make_unique<Folder>(folder.path / n.name);
                subfolders.emplace(std::move(n.name), std::move(sub));
            } else if (n.type == EntryType::File && n.stamp) {
                const KnownFile* old = known.find(NameView(n.name));
                const bool kept = old && same_stamp(*old, *n.stamp) && old->processed;
                files.push_back(KnownFile{n.stamp->size, n.stamp->modified_secs,
                                          static_cast<std::uint32_t>(pool.size()), n.stamp->modified_nanos,
                                          kept ? 1u : 0u});
                not_processed += kept ? 0 : 1;
                pool.append(n.name);
                pool.push_back(0);
            }
        }
        folder.files = std::move(files);
        folder.names = std::move(pool);
        folder.subfolders = std::move(subfolders);
        folder.not_processed = not_processed;
        folder.stamp = listing.stamp;
        folder.trusted = listing.stamp.modified_secs < recent_from;
        look_at_subfolders(folder);
    }

    // Only files whose mark is not set are asked about: new, changed, or not
    // yet through. Those the history does not call processed as seen are open.
    void ask_history(Folder& folder) {
        if (folder.not_processed == 0) return;
        for (auto& file : folder.files) {
            if (file.processed) continue;
            fs::path path = folder.path / folder.name_of(file);
            ++counts.history_lookups;
            // A lookup that fails leaves the file open: the processing task
            // reads the history again before it does anything to it.
            auto record = history.lookup(path);
            if (record && *record && (*record)->processed && !processed_as_seen(file, **record))
                take_own_stamp(file, path);
            if (record && *record && processed_as_seen(file, **record)) {
                file.processed = 1;
                --folder.not_processed;
            } else {
                open.push_back(std::move(path));
            }
        }
    }
};

KnownTree::KnownTree(fs::path root) : root_(std::make_unique<Folder>(std::move(root))) {}

KnownTree::~KnownTree() = default;

const fs::path& KnownTree::root() const {
    return root_->path;
}

void KnownTree::pass(bool full, TransferHistory& history, std::vector<fs::path>& open) {
    // File times count from the same start as the system clock.
    const auto now =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    Walk walk{full, history, open, counts_, now - kRecentSeconds};
    ++counts_.passes;
    if (full) ++counts_.full_passes;
    counts_.known_folders = 0;
    counts_.known_files = 0;
    const platform::NameStamp own = platform::name_stamp(root_->path);
    if (own.type != EntryType::Folder) {
        root_->forget();  // gone, unreadable, or a link put in its place: nothing below it is taken
        ++counts_.known_folders;
        return;
    }
    walk.todo.push_back({root_.get(), own.stamp});
    // Depth first with a list of folders still to visit, not by recursion:
    // a chain of folders as deep as the system allows costs no stack.
    while (!walk.todo.empty()) {
        const auto next = walk.todo.back();
        walk.todo.pop_back();
        walk.visit(*next.folder, next.stamp);
    }
}

}  // namespace norvelle
