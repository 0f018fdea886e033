#pragma once
// Uploads written aside. An upload onto the name of a picture the history has
// confirmed is written to a file of its own in the same folder until it is
// complete, so that the picture is never cut, appended to or replaced while
// the bytes arrive; the storage then decides what becomes of them. The aside
// name is no picture's (".norvelle-<run>-<n>.upload": hidden, and an
// extension nothing takes for a picture) and no peer may use it.
//
// Each aside file is noted in a folder of the program's own before it is made,
// and the note goes once the file is gone or has its picture's name: files that
// a crash left behind are found from the notes at the next start, without
// reading through the destination folder, however large it is.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace norvelle {

// The folder of the notes, in the program's data folder.
inline constexpr const char* kAsideNotesFolder = "uploads-aside";
// The folder of the notes of uploads cut off in place, beside it.
inline constexpr const char* kCutNotesFolder = "uploads-cut";

class AsideUploads {
  public:
    // notes: the folder of the notes, made with the first one.
    explicit AsideUploads(std::filesystem::path notes);

    struct Name {
        std::string ftp_path;        // the aside file, in the folder it was asked for
        std::filesystem::path note;  // its note
    };
    // A fresh aside name in the FTP folder `folder` below root, noted on the
    // device before it is handed out. Blocking.
    Result<Name> take(const std::filesystem::path& root, std::string_view folder);
    // The aside file is gone or renamed: its note goes. Blocking.
    void forget(const Name& name);
    // Removes the aside files that the notes of earlier runs name, below the
    // roots they name, then those notes. A note whose root cannot be opened
    // now (a drive not plugged in) is kept for another start. Blocking.
    void remove_leftovers();

    // Whether a file name has the form of an aside file's.
    static bool is_aside_name(std::string_view name);

    // Uploads cut off before their end where they were written in place are
    // noted too (in a folder beside), so that a camera may go on with them
    // after the service was restarted: such a file is the camera's own, not
    // one that was in the folder before. The note goes when an upload of the
    // name completes, or the file is deleted or renamed. All blocking.
    void note_cut(const std::filesystem::path& root, std::string_view ftp_path);
    void forget_cut(const std::filesystem::path& root, std::string_view ftp_path);
    // The FTP paths noted as cut below root; notes of other roots go (the
    // destination changed), and the caller forgets those that are over.
    std::vector<std::string> cut_below(const std::filesystem::path& root);

  private:
    std::filesystem::path cut_note(const std::filesystem::path& root, std::string_view ftp_path) const;

    std::filesystem::path notes_;
    std::filesystem::path cut_notes_;
    std::string run_;  // random: no two runs hand out one name
    std::atomic<std::uint64_t> next_{0};
};

}  // namespace norvelle
