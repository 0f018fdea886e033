#pragma once
// What the hot folder's rescan remembers of the tree between two passes, so
// that a pass over a tree that did not change costs next to nothing: per
// folder its modification time and its entries (subfolders; supported files
// with the size and time they had when last seen, and whether that version is
// known processed).
//
// A quick pass looks at every known folder's own time and lists again only the
// folders whose time moved (a name was added, removed or renamed in them); the
// files of the others are not looked at. A full pass lists every folder again
// and so re-reads every file's stamp: it finds what the quick pass cannot, a
// file rewritten in place, which leaves its folder's time as it was. The
// history is asked only about files not known processed: new ones, changed
// ones, and those still on their way.
//
// Memory: 24 bytes a file (its stamp, the place of its name and its mark),
// plus its name and a terminating zero in its folder's string of names; about
// 250 bytes and the path for a folder. A season of 300,000 pictures in 300
// folders named like IMG_0001.CR3 takes about 11 MB.
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <vector>

#include "history/transfer_history.hpp"
#include "platform/files.hpp"

namespace norvelle {

// What passes did, for tests and benchmarks: counts since the start, and the
// size of what is held now.
struct KnownTreeCounts {
    std::uint64_t passes = 0;
    std::uint64_t full_passes = 0;
    std::uint64_t folders_listed = 0;
    std::uint64_t history_lookups = 0;  // one per file asked about
    std::uint64_t known_folders = 0;    // the root included
    std::uint64_t known_files = 0;
};

class KnownTree {
  public:
    explicit KnownTree(std::filesystem::path root);
    ~KnownTree();
    KnownTree(const KnownTree&) = delete;
    KnownTree& operator=(const KnownTree&) = delete;

    const std::filesystem::path& root() const;

    // One pass (blocking): brings what is known up to date with the tree, then
    // appends to `open` every supported file below the root whose version the
    // history does not say is processed. Links are neither followed nor taken; a
    // folder that vanishes or turns into something else is forgotten with all it
    // held, one that cannot be read is forgotten and tried again on the next pass.
    void pass(bool full, TransferHistory& history, std::vector<std::filesystem::path>& open);

    const KnownTreeCounts& counts() const { return counts_; }

  private:
    struct Folder;
    struct Walk;
    std::unique_ptr<Folder> root_;
    KnownTreeCounts counts_;
};

}  // namespace norvelle
