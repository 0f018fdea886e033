/*
 * Hands out names for uploads written aside and keeps two folders of small note files, one for
 * aside files and one for uploads cut off in place. Both kinds of note hold the same text, a root
 * and an FTP path, but an aside note is named by run and number and a cut note by a hash of its
 * text. Taking a name writes its note first, and forgetting the name removes that note. What a run
 * did not forget is cleared by a later run, which tells its own notes from older ones by the
 * random run token.
 */
#include "intake/aside_uploads.hpp"

#include <fmt/format.h>

#include <random>
#include <system_error>
#include <vector>

#include "base/log.hpp"
#include "base/text.hpp"
#include "ftpd/confined_dir.hpp"
#include "ftpd/ftp_path.hpp"
#include "history/transfer_history.hpp"
#include "platform/file_io.hpp"

namespace norvelle {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kAsidePrefix = ".norvelle-";
constexpr std::string_view kAsideSuffix = ".upload";

std::string new_run_token() {
    std::random_device device;
    // Two 32-bit draws fill the high and low halves; zero padding keeps the token at 16 digits, so
    // 0xff gives 00000000000000ff.
    const std::uint64_t token = (std::uint64_t{device()} << 32) ^ device();
    return fmt::format("{:016x}", token);
}

// A note holds the root, a NUL (which no path holds) and the FTP path of the file.
std::string note_text(const fs::path& root, std::string_view ftp_path) {
    std::string text = native_utf8(root);
    text += '\0';
    text += ftp_path;
    return text;
}

}  // namespace

// The member order matters: cut_notes_ is derived from notes_, which is declared before it. Notes
// in data/uploads-aside put the cut notes in data/uploads-cut.
AsideUploads::AsideUploads(fs::path notes)
    : notes_(std::move(notes)), cut_notes_(notes_.parent_path() / kCutNotesFolder), run_(new_run_token()) {}

fs::path AsideUploads::cut_note(const fs::path& root, std::string_view ftp_path) const {
    const std::string text = note_text(root, ftp_path);
    // The hash gives a short, flat file name however long or nested the path is, and the same root
    // and path lead back to the same note without a search.
    return cut_notes_ / fmt::format("{:016x}", fnv1a(text.data(), text.size()));
}

void AsideUploads::note_cut(const fs::path& root, std::string_view ftp_path) {
    std::error_code ec;
    fs::create_directories(cut_notes_, ec);
    Status written =
        ec ? fail(ec.message()) : replace_file_synced(cut_note(root, ftp_path), note_text(root, ftp_path));
    // Without it the camera can still go on in this run, only not after a restart.
    if (!written)
        log::get(log::kFtpStorage)
            ->warn("the cut upload {} is not noted: {}", log_safe(ftp_path), written.error().message);
}

void AsideUploads::forget_cut(const fs::path& root, std::string_view ftp_path) {
    std::error_code ec;
    // The error is dropped: most names have no cut note, and removing a missing file is no
    // failure.
    fs::remove(cut_note(root, ftp_path), ec);
}

std::vector<std::string> AsideUploads::cut_below(const fs::path& root) {
    std::vector<std::string> paths;
    std::error_code ec;
    std::vector<fs::path> notes;
    // The names are gathered before any note is removed, so the folder does not change under the
    // iterator. A missing folder sets ec and leaves the list empty.
    for (fs::directory_iterator it(cut_notes_, ec), end; !ec && it != end; it.increment(ec))
        notes.push_back(it->path());
    // The NUL ends the root within the prefix, so notes of /photos2 do not match /photos.
    const std::string ours = native_utf8(root) + '\0';
    for (const auto& note : notes) {
        auto text = read_whole_file(note);
        if (text && text->starts_with(ours)) {
            paths.push_back(text->substr(ours.size()));
            continue;
        }
        fs::remove(note, ec);
    }
    return paths;
}

bool AsideUploads::is_aside_name(std::string_view name) {
    // Prefix and suffix take 17 characters, so at least 18 are needed: ".norvelle-.upload", with
    // nothing between them, is refused.
    return name.size() > kAsidePrefix.size() + kAsideSuffix.size() && name.starts_with(kAsidePrefix) &&
           name.ends_with(kAsideSuffix);
}

Result<AsideUploads::Name> AsideUploads::take(const fs::path& root, std::string_view folder) {
    // The atomic counter keeps names apart when uploads start at once; the first id of a run ends
    // in "-1".
    const std::string id = run_ + "-" + std::to_string(next_.fetch_add(1) + 1);
    std::string ftp_path(folder);
    if (ftp_path.empty() || ftp_path.back() != '/') ftp_path += '/';
    ftp_path += kAsidePrefix;
    ftp_path += id;
    ftp_path += kAsideSuffix;
    std::error_code ec;
    fs::create_directories(notes_, ec);
    if (ec) return fail("aside uploads: " + ec.message());
    const fs::path note = notes_ / id;
    // If the note cannot be written no name is given out, so no aside file exists that a later
    // start could not find.
    if (auto written = write_new_file_synced(note, note_text(root, ftp_path)); !written)
        return std::move(written).error();
    return Name{std::move(ftp_path), note};
}

void AsideUploads::forget(const Name& name) {
    std::error_code ec;
    fs::remove(name.note, ec);
    if (ec)
        log::get(log::kFtpStorage)
            ->warn("the note of {} stays until the next start: {}", log_safe(name.ftp_path), ec.message());
}

void AsideUploads::remove_leftovers() {
    auto logger = log::get(log::kFtpStorage);
    std::error_code ec;
    std::vector<fs::path> notes;
    for (fs::directory_iterator it(notes_, ec), end; !ec && it != end; it.increment(ec))
        notes.push_back(it->path());
    // No folder: nothing was ever written aside here.
    if (ec && ec != std::errc::no_such_file_or_directory)
        logger->warn("aside uploads: the notes cannot be read: {}", ec.message());

    const std::string ours = run_ + "-";
    for (const auto& note : notes) {
        // Notes of this run may belong to uploads still arriving, so they are passed over.
        if (native_utf8(note.filename()).starts_with(ours)) continue;
        auto text = read_whole_file(note);
        if (!text) {
            logger->warn("aside uploads: {} cannot be read: {}", path_to_text(note), text.error().message);
            continue;
        }
        const std::size_t nul = text->find('\0');
        // A note without a NUL gives an empty path, which fails the name check below, so only the
        // note itself is removed.
        const std::string_view ftp_path =
            nul == std::string::npos ? std::string_view() : std::string_view(*text).substr(nul + 1);
        // A note that names anything but an aside file is not followed: it
        // cannot make the program delete a picture.
        if (is_aside_name(ftpd::ftp_basename(ftp_path))) {
            auto dir = ftpd::ConfinedDir::open(path_from_text(std::string_view(*text).substr(0, nul)));
            if (!dir) continue;  // the folder is not there now: perhaps at another start
            auto removed = (*dir)->remove_file(ftp_path);
            // A file not found counts as done, since a note is written before its file; after
            // other errors the note stays for another try.
            if (!removed && removed.error().kind != ftpd::ErrorKind::NotFound) {
                logger->warn("aside uploads: {} stays: {}", log_safe(ftp_path), removed.error().message);
                continue;
            }
            if (removed)
                logger->info("removed {} below {}, left by an upload cut off earlier", log_safe(ftp_path),
                             path_to_text((*dir)->root()));
        }
        fs::remove(note, ec);
    }
}

}  // namespace norvelle
