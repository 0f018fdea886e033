#pragma once
// SharedFilesystem: the storage the FTP server writes the cameras' uploads through.
//
// One instance is built per start of the receive service; every client
// connection gets a clone, and all clones share one root-confined file-system
// storage on the destination folder, the history and one ServiceControl.
// Files are written in place under their final name, so a file is visible
// from its first byte, and a camera resumes (REST, APPE) or replaces its own
// upload as it likes until the upload is confirmed; an upload in progress is
// cut off the moment the service is told to stop (the client then gets 426
// "Connection closed" and the part written stays).
//
// Once the history has confirmed a picture, its name is that picture's: an
// upload onto it never cuts, appends to or replaces it. The upload is written
// aside (aside_uploads.hpp), and once it is complete:
//  - the same bytes as the picture (size and FNV-1a hash, as the history
//    keeps its version): nothing changes;
//  - other bytes (a second body that numbers its files alike, a number used
//    again): a new picture, kept under the first free name of the form
//    IMG_0011_1.JPG, which goes the whole road as a picture of its own; a
//    name of that form whose confirmed picture has these very bytes is taken
//    as the copy already kept;
//  - a resumed upload (REST, APPE) goes on from the picture's first bytes,
//    which the camera takes for its own: copied aside first, they and what
//    follows them are the upload, and count as above. A camera whose upload
//    was taken for complete when its link broke (the server sees a file's end
//    when the camera's side closes) so gets its whole picture beside the part.
// The camera hears 226 wherever the bytes are kept. A rename onto a confirmed
// picture's name follows the same rule, and a movie the history has confirmed
// counts as a picture here.
//
// The service only takes uploads: nothing is downloaded, and a peer changes
// only what it stored in this run and the history has not confirmed yet (a
// camera's temporary name, its interrupted upload, a folder it made; an upload
// cut off in place in an earlier run counts as well, so a camera goes on with
// it after a restart). DELE, RMD, a rename's source, APPE and REST+STOR on
// anything else are refused (550) and touch nothing, but for a camera's own
// confirmed picture, which is resumed aside as above, and APPE of a name
// nothing has, which makes the file. A file that was in the folder before the
// service started (or came there otherwise) is never replaced: an upload or a
// rename onto its name goes the same road as one onto a confirmed picture's
// name, and since the history knows no bytes of it, the upload is kept under
// the first free numbered name.
// Names that would run a program, and names with invisible format characters
// (upload_names.hpp), are refused (553) before the disk is touched; so is an
// upload that would leave less than the reserve free on the volume (452,
// upload_reserve), looked at before it starts and again as it is written.
#include <boost/asio/thread_pool.hpp>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "base/result.hpp"
#include "ftpd/fs_storage.hpp"
#include "ftpd/storage.hpp"
#include "history/transfer_history.hpp"
#include "intake/aside_uploads.hpp"
#include "platform/service_control.hpp"

namespace norvelle {

// Names tried beside a confirmed picture for other bytes under its name
// (IMG_0011_1.JPG up to this number); past it the upload is refused (451).
inline constexpr int kMostNamesAlike = 9999;

// The history's key of the picture an FTP path names below root: root joined
// with the path's names, spelled as the file system stores them; nothing for
// a ".." or a drive prefix, or for a file that is no picture. Looks at the
// disk on Windows: call it on the blocking pool.
std::optional<std::filesystem::path> picture_key(const std::filesystem::path& root,
                                                 const std::string& ftp_path);
// The same for what the completion listener records: a picture or a movie.
std::optional<std::filesystem::path> recorded_key(const std::filesystem::path& root,
                                                  const std::string& ftp_path);

// Bytes an upload leaves free on the destination's volume. The history and
// the settings are written without looking at it, so they find this room
// when an upload has filled the rest; so do the system and other programs
// when the folder is on the system drive. 1 GiB is a few dozen RAW pictures,
// little on a drive of today; a small volume (a card of a few GiB, say)
// keeps a tenth of its size instead, so that it still takes pictures.
std::uint64_t upload_reserve(std::uint64_t capacity);
inline constexpr std::uint64_t kMostUploadReserve = std::uint64_t{1} << 30;

class SharedFilesystem final : public ftpd::Storage {
  public:
    // Opens folder (the canonical destination folder) and keeps the handle.
    // Fails with the system's error text when it cannot be opened, is not a
    // directory, or is itself a link (then the text for "not a directory").
    // Disk work runs on pool; history says which names hold confirmed
    // pictures, aside names the files written beside them.
    static Result<SharedFilesystem> create(const std::filesystem::path& folder,
                                           std::shared_ptr<ServiceControl> control,
                                           boost::asio::thread_pool& pool,
                                           std::shared_ptr<TransferHistory> history,
                                           std::shared_ptr<AsideUploads> aside);

    // Copies are clones: they share the inner storage, the control, the history and the aside names.
    SharedFilesystem(const SharedFilesystem&) = default;
    SharedFilesystem& operator=(const SharedFilesystem&) = default;

    // A factory for the engine that hands every connection a clone.
    ftpd::StorageFactory factory() const;
    const std::filesystem::path& root() const;
    // The engine's root handle, below which every upload was written.
    const std::shared_ptr<ftpd::ConfinedDir>& dir() const;
    const std::shared_ptr<ServiceControl>& control() const { return control_; }

    rt::Task<ftpd::Outcome<ftpd::Metadata>> metadata(const ftpd::User& user, std::string path) override;
    rt::Task<ftpd::Outcome<std::unique_ptr<ftpd::DirectoryReader>>> open_listing(const ftpd::User& user,
                                                                                 std::string path) override;
    rt::Task<ftpd::Outcome<std::unique_ptr<ftpd::FileReader>>> download(const ftpd::User& user,
                                                                        std::string path,
                                                                        std::uint64_t offset) override;
    // Raced against the stop flag, which is looked at first: once the service
    // is stopping, the upload ends with the kind ConnectionClosed and no
    // further byte is written (an upload written aside leaves nothing).
    rt::Task<ftpd::Outcome<ftpd::Stored>> upload(const ftpd::User& user, std::string path,
                                                 ftpd::UploadStart start, ftpd::DataSource& source) override;
    rt::Task<ftpd::Outcome<void>> remove_file(const ftpd::User& user, std::string path) override;
    rt::Task<ftpd::Outcome<std::string>> rename(const ftpd::User& user, std::string from,
                                                std::string to) override;
    rt::Task<ftpd::Outcome<void>> remove_dir(const ftpd::User& user, std::string path) override;
    rt::Task<ftpd::Outcome<void>> make_dir(const ftpd::User& user, std::string path) override;
    rt::Task<ftpd::Outcome<void>> change_dir(const ftpd::User& user, std::string path) override;

  private:
    SharedFilesystem(std::shared_ptr<ftpd::FilesystemStorage> inner, std::shared_ptr<ServiceControl> control,
                     boost::asio::thread_pool& pool, std::shared_ptr<TransferHistory> history,
                     std::shared_ptr<AsideUploads> aside)
        : inner_(std::move(inner)),
          control_(std::move(control)),
          pool_(&pool),
          history_(std::move(history)),
          aside_(std::move(aside)),
          own_(std::make_shared<Own>()) {}

    // What the service stored or made in this run, by the key of its path
    // (spelled as the file system stores it). Shared by all clones.
    struct Own {
        std::mutex mutex;
        std::set<std::filesystem::path> keys;
        std::set<std::filesystem::path> noted;  // of those, the ones noted as cut (AsideUploads)
    };
    // How an upload goes.
    enum class Road {
        InPlace,  // as the client asked: the run's own unconfirmed file
        New,      // a name nothing has
        Aside,    // written aside, then placed (see above)
        Through,  // a folder or a link: the inner storage answers, and refuses
        Refused,  // a resume of what is not the run's own
    };

    // Bytes read from files, as the history's version counts them.
    struct Content {
        std::uint64_t size = 0;
        std::uint64_t hash = kFnvOffset;
    };
    // Where bytes meant for a name ended up.
    struct Placed {
        std::string path;
        bool source_placed = false;  // the source is the file at path now; otherwise it holds a copy
    };

    rt::Task<ftpd::Outcome<ftpd::Stored>> upload_aside(const ftpd::User& user, const std::string& path,
                                                       ftpd::UploadStart start, ftpd::DataSource& source);

    // Blocking, on the pool:
    ftpd::Outcome<std::optional<FileVersion>> confirmed_at(const std::string& path);
    std::optional<std::filesystem::path> own_key(const std::string& path) const;
    bool is_own(const std::string& path) const;
    void take_as_own(const std::string& path);
    void forget_own(const std::string& path);
    // The note of a cut upload at path: made when cut, gone otherwise.
    void note(const std::string& path, bool cut);
    // Takes the cut uploads of earlier runs that are still there and unconfirmed as own.
    void take_cut_uploads();
    // Stored in this run and not confirmed: the peer's to change.
    ftpd::Outcome<bool> open_to_change(const std::string& path);
    ftpd::Outcome<Road> road_for(const std::string& path, ftpd::UploadStart start);
    // The first `length` bytes of from into the new file to.
    ftpd::Outcome<void> copy_head(const std::string& from, const std::string& to, std::uint64_t length);
    ftpd::Outcome<Content> content_of(const std::string& path);
    ftpd::Outcome<Placed> place(const std::string& source, const std::string& wanted, const Content& content);
    ftpd::Outcome<ftpd::Stored> settle(const AsideUploads::Name& aside, const std::string& path,
                                       std::uint64_t bytes);
    void discard(const AsideUploads::Name& aside);
    ftpd::Outcome<std::string> rename_keeping(const std::string& from, const std::string& to);

    std::shared_ptr<ftpd::FilesystemStorage> inner_;
    std::shared_ptr<ServiceControl> control_;
    boost::asio::thread_pool* pool_;
    std::shared_ptr<TransferHistory> history_;
    std::shared_ptr<AsideUploads> aside_;
    std::shared_ptr<Own> own_;
};

}  // namespace norvelle
