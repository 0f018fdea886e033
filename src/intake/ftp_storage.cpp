#include "intake/ftp_storage.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "base/log.hpp"
#include "base/text.hpp"

namespace norvelle {

using namespace boost::asio::experimental::awaitable_operators;
using ftpd::ErrorKind;
using ftpd::Outcome;
using ftpd::StorageError;

namespace {

StorageError stopped() {
    return StorageError{ErrorKind::ConnectionClosed, "the receive service is stopping"};
}

// Hands the upload its bytes only while the service runs, so that nothing
// read after the stop reaches the disk.
class StopGuardedSource final : public ftpd::DataSource {
  public:
    StopGuardedSource(ftpd::DataSource& inner, ServiceControl& control) : inner_(inner), control_(control) {}
    rt::Task<Outcome<std::size_t>> read_some(std::span<char> buf) override {
        if (control_.is_stopped()) co_return stopped();
        auto n = co_await inner_.read_some(buf);
        if (control_.is_stopped()) co_return stopped();
        co_return n;
    }

    rt::Task<std::optional<ftpd::NativeStream>> open_native() override {
        if (control_.is_stopped()) co_return std::nullopt;
        auto stream = co_await inner_.open_native();
        if (stream) {
            stream->should_stop = [inner = std::move(stream->should_stop), &control = control_] {
                return control.is_stopped() || (inner && inner());
            };
        }
        co_return stream;
    }

    rt::Task<Outcome<void>> wait_readable() override {
        if (control_.is_stopped()) co_return stopped();
        co_return co_await inner_.wait_readable();
    }

  private:
    ftpd::DataSource& inner_;
    ServiceControl& control_;
};

}  // namespace

Result<SharedFilesystem> SharedFilesystem::create(const std::filesystem::path& folder,
                                                  std::shared_ptr<ServiceControl> control,
                                                  boost::asio::thread_pool& pool) {
    auto inner = ftpd::FilesystemStorage::open(folder, pool);
    if (!inner) return std::move(inner).error();
    return SharedFilesystem(std::make_shared<ftpd::FilesystemStorage>(std::move(*inner)), std::move(control));
}

ftpd::StorageFactory SharedFilesystem::factory() const {
    return [self = *this]() -> std::unique_ptr<ftpd::Storage> {
        return std::make_unique<SharedFilesystem>(self);
    };
}

const std::shared_ptr<ftpd::ConfinedDir>& SharedFilesystem::dir() const {
    return inner_->dir();
}

const std::filesystem::path& SharedFilesystem::root() const {
    return inner_->dir()->root();
}

rt::Task<Outcome<ftpd::Metadata>> SharedFilesystem::metadata(const ftpd::User& user, std::string path) {
    co_return co_await inner_->metadata(user, std::move(path));
}

rt::Task<Outcome<std::unique_ptr<ftpd::DirectoryReader>>> SharedFilesystem::open_listing(
    const ftpd::User& user, std::string path) {
    co_return co_await inner_->open_listing(user, std::move(path));
}

rt::Task<Outcome<std::unique_ptr<ftpd::FileReader>>> SharedFilesystem::download(const ftpd::User& user,
                                                                                std::string path,
                                                                                std::uint64_t offset) {
    co_return co_await inner_->download(user, std::move(path), offset);
}

rt::Task<Outcome<ftpd::Stored>> SharedFilesystem::upload(const ftpd::User& user, std::string path,
                                                         ftpd::UploadStart start, ftpd::DataSource& source) {
    if (control_->is_stopped()) co_return stopped();
    StopGuardedSource guarded(source, *control_);
    auto raced = co_await (control_->wait_stopped() || inner_->upload(user, path, start, guarded));
    // An upload that ends in the same instant as the stop still counts as cut off.
    if (raced.index() == 0 || control_->is_stopped()) {
        log::get(log::kFtpStorage)->info("upload of {} cut off by the stop", log_safe(path));
        co_return stopped();
    }
    co_return std::move(std::get<1>(raced));
}

rt::Task<Outcome<void>> SharedFilesystem::remove_file(const ftpd::User& user, std::string path) {
    co_return co_await inner_->remove_file(user, std::move(path));
}

rt::Task<Outcome<std::string>> SharedFilesystem::rename(const ftpd::User& user, std::string from,
                                                        std::string to) {
    co_return co_await inner_->rename(user, std::move(from), std::move(to));
}

rt::Task<Outcome<void>> SharedFilesystem::remove_dir(const ftpd::User& user, std::string path) {
    co_return co_await inner_->remove_dir(user, std::move(path));
}

rt::Task<Outcome<void>> SharedFilesystem::make_dir(const ftpd::User& user, std::string path) {
    co_return co_await inner_->make_dir(user, std::move(path));
}

rt::Task<Outcome<void>> SharedFilesystem::change_dir(const ftpd::User& user, std::string path) {
    co_return co_await inner_->change_dir(user, std::move(path));
}

}  // namespace norvelle
