#pragma once
// A Storage over a ConfinedDir: the whole FTP tree is the tree below one open
// directory. Clones share the directory handle. Disk calls run on the given
// blocking pool; an upload reads the next chunk from the network while the
// previous one is being written.
#include <boost/asio/thread_pool.hpp>
#include <memory>

#include "ftpd/confined_dir.hpp"
#include "ftpd/storage.hpp"

namespace norvelle::ftpd {

class FilesystemStorage final : public Storage {
  public:
    FilesystemStorage(std::shared_ptr<ConfinedDir> dir, boost::asio::thread_pool& pool)
        : dir_(std::move(dir)), pool_(&pool) {}

    // Opens root and builds the storage; fails with the system's error text.
    static Result<FilesystemStorage> open(const std::filesystem::path& root, boost::asio::thread_pool& pool);

    const std::shared_ptr<ConfinedDir>& dir() const { return dir_; }
    StorageFactory factory() const;

    rt::Task<Outcome<Metadata>> metadata(const User& user, std::string path) override;
    rt::Task<Outcome<std::unique_ptr<DirectoryReader>>> open_listing(const User& user,
                                                                     std::string path) override;
    rt::Task<Outcome<std::unique_ptr<FileReader>>> download(const User& user, std::string path,
                                                            std::uint64_t offset) override;
    rt::Task<Outcome<Stored>> upload(const User& user, std::string path, UploadStart start,
                                     DataSource& source) override;
    rt::Task<Outcome<void>> remove_file(const User& user, std::string path) override;
    rt::Task<Outcome<std::string>> rename(const User& user, std::string from, std::string to) override;
    rt::Task<Outcome<void>> remove_dir(const User& user, std::string path) override;
    rt::Task<Outcome<void>> make_dir(const User& user, std::string path) override;
    rt::Task<Outcome<void>> change_dir(const User& user, std::string path) override;

  private:
    // The upload's bytes into path; returns how many were written.
    rt::Task<Outcome<std::uint64_t>> write(const User& user, const std::string& path, UploadStart start,
                                           DataSource& source);

    std::shared_ptr<ConfinedDir> dir_;
    boost::asio::thread_pool* pool_;
};

}  // namespace norvelle::ftpd
