#pragma once
// SharedFilesystem: the storage the FTP server writes the cameras' uploads through.
//
// One instance is built per start of the receive service; every client
// connection gets a clone, and all clones share one root-confined file-system
// storage on the destination folder and one ServiceControl. Files are written
// in place under their final name, so a file is visible from its first byte;
// an upload in progress is cut off the moment the service is told to stop
// (the client then gets 426 "Connection closed" and the part written stays).
#include <boost/asio/thread_pool.hpp>
#include <filesystem>
#include <memory>

#include "base/result.hpp"
#include "ftpd/fs_storage.hpp"
#include "ftpd/storage.hpp"
#include "platform/service_control.hpp"

namespace norvelle {

class SharedFilesystem final : public ftpd::Storage {
  public:
    // Opens folder (the canonical destination folder) and keeps the handle.
    // Fails with the system's error text when it cannot be opened, is not a
    // directory, or is itself a link (then the text for "not a directory").
    // Disk work runs on pool.
    static Result<SharedFilesystem> create(const std::filesystem::path& folder,
                                           std::shared_ptr<ServiceControl> control,
                                           boost::asio::thread_pool& pool);

    // Copies are clones: they share the inner storage and the control.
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
    // further byte is written.
    rt::Task<ftpd::Outcome<ftpd::Stored>> upload(const ftpd::User& user, std::string path,
                                                 ftpd::UploadStart start, ftpd::DataSource& source) override;
    rt::Task<ftpd::Outcome<void>> remove_file(const ftpd::User& user, std::string path) override;
    rt::Task<ftpd::Outcome<std::string>> rename(const ftpd::User& user, std::string from,
                                                std::string to) override;
    rt::Task<ftpd::Outcome<void>> remove_dir(const ftpd::User& user, std::string path) override;
    rt::Task<ftpd::Outcome<void>> make_dir(const ftpd::User& user, std::string path) override;
    rt::Task<ftpd::Outcome<void>> change_dir(const ftpd::User& user, std::string path) override;

  private:
    SharedFilesystem(std::shared_ptr<ftpd::FilesystemStorage> inner, std::shared_ptr<ServiceControl> control)
        : inner_(std::move(inner)), control_(std::move(control)) {}

    std::shared_ptr<ftpd::FilesystemStorage> inner_;
    std::shared_ptr<ServiceControl> control_;
};

}  // namespace norvelle
