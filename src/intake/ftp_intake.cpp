#include "intake/ftp_intake.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <system_error>

#include "base/log.hpp"
#include "base/text.hpp"
#include "ftpd/ftp_path.hpp"
#include "intake/ftp_storage.hpp"
#include "intake/upload_names.hpp"
#include "jpeg_extractor/whole_picture.hpp"
#include "platform/files.hpp"
#include "platform/tcp_socket.hpp"

namespace norvelle {
namespace fs = std::filesystem;
using namespace boost::asio::experimental::awaitable_operators;

namespace {
// Problems remembered at once; beyond that (a flood from many addresses)
// the rest of the minute goes untold.
constexpr std::size_t kMostToldAddresses = 4096;
// Uploads refused as cut whose report from the engine is awaited; the engine
// reports each at once, so more than this are leftovers.
constexpr std::size_t kMostCutPaths = 1024;
}  // namespace

SimpleAuthenticator::SimpleAuthenticator(std::string username, std::string password)
    : username_(std::move(username)),
      password_(std::move(password)),
      required_(!username_.empty() && !password_.empty()) {}

rt::Task<Result<ftpd::User>> SimpleAuthenticator::authenticate(std::string user,
                                                               std::optional<std::string> password) {
    if (!required_) co_return ftpd::User{std::move(user)};
    // Both compared in full whatever differs first: the time to answer says
    // nothing about which part was wrong.
    const bool user_right = equal_in_constant_time(user, username_);
    const bool password_right = equal_in_constant_time(password.value_or(std::string()), password_);
    if (user_right && password_right && password) co_return ftpd::User{std::move(user)};
    co_return fail("login refused for user " + log_safe(user));
}

CompletionListener::CompletionListener(std::shared_ptr<ftpd::ConfinedDir> dir,
                                       std::shared_ptr<TransferHistory> history,
                                       std::shared_ptr<CompletionChannel> completed,
                                       std::shared_ptr<ServiceControl> control, rt::asio::thread_pool& pool)
    : dir_(std::move(dir)),
      root_(dir_->root()),
      history_(std::move(history)),
      completed_(std::move(completed)),
      control_(std::move(control)),
      pool_(pool) {}

namespace {

// The wholeness check's reads, at the offsets it names, of the file the
// listener opened.
class OpenFileReader final : public jpeg_extractor::RandomReader {
  public:
    OpenFileReader(const platform::ReadOnlyFile& file, std::uint64_t size) : file_(file), size_(size) {}
    std::uint64_t size() const override { return size_; }
    Result<std::size_t> read_at(std::uint64_t offset, std::span<std::uint8_t> into) override {
        return file_.read_at(offset, into.data(), into.size());
    }

  private:
    const platform::ReadOnlyFile& file_;
    std::uint64_t size_;
};

struct Checked {
    platform::FileStamp stamp;
    jpeg_extractor::Wholeness wholeness;
};

Result<Checked> check_whole(const platform::ReadOnlyFile& file, const fs::path& path) {
    auto stamp = file.stamp();
    if (!stamp) return std::move(stamp).error();
    std::string ext = ascii_lower(native_utf8(path.extension()));
    if (!ext.empty()) ext.erase(0, 1);
    OpenFileReader reader(file, stamp->size);
    auto wholeness = jpeg_extractor::check_whole(reader, ext);
    if (!wholeness) return std::move(wholeness).error();
    return Checked{*stamp, std::move(*wholeness)};
}

}  // namespace

// The upload is read below the engine's root handle, by the path the engine
// wrote it at: a folder swapped for a link since then cannot make the history
// vouch for a file from outside. (Processing reads the path again later, and
// goes on only when it finds this version there.)
rt::Task<Result<CompletionListener::Taken>> CompletionListener::confirm(const std::string& ftp_path,
                                                                        const fs::path& file, bool picture) {
    auto opened = co_await rt::run_blocking(pool_, [&]() -> Result<platform::ReadOnlyFile> {
        auto f = dir_->open_read(ftp_path);
        if (!f) return fail(f.error().message);
        return platform::ReadOnlyFile::adopt(f->release());
    });
    if (!opened) co_return std::move(opened).error();
    // A picture's structure is read where it points, before its version:
    // a head whose structure runs past its end is not recorded at all.
    std::optional<platform::FileStamp> checked_stamp;
    if (picture) {
        auto checked = co_await rt::run_blocking(pool_, [&] { return check_whole(*opened, file); });
        if (!checked) co_return std::move(checked).error();
        if (!checked->wholeness.whole()) {
            log::get(log::kFtpServer)
                ->info("{} is cut off: {}", log_safe(path_to_text(file)), *checked->wholeness.cut);
            co_return Taken::Cut;
        }
        checked_stamp = checked->stamp;
    }
    auto version = co_await history_->version_of(std::move(*opened), file);
    if (!version) co_return std::move(version).error();
    // The version is of the bytes that were checked, or the file changed in between.
    if (checked_stamp &&
        (checked_stamp->size != version->size || checked_stamp->modified_secs < 0 ||
         static_cast<std::uint64_t>(checked_stamp->modified_secs) != version->modified_secs ||
         checked_stamp->modified_nanos != version->modified_nanos))
        co_return fail(kSnapshotChanged);
    if (control_->is_stopped()) co_return fail(kStoppedError);
    auto confirmed = co_await rt::run_blocking(
        pool_, [history = history_, file, v = *version] { return history->confirm(file, v, true); });
    if (!confirmed) co_return std::move(confirmed).error();
    co_return Taken::Recorded;
}

rt::Task<bool> CompletionListener::on_event(const ftpd::User&, ftpd::DataEvent event) {
    if (event.kind != ftpd::EventKind::UploadCompleted && event.kind != ftpd::EventKind::RenameCompleted)
        co_return true;
    auto file = co_await rt::run_blocking(pool_, [&] { return recorded_key(root_, event.path); });
    if (!file) co_return true;
    // Movies are recorded too (the receive log tells of them), never checked.
    const bool picture = is_supported_file(*file);

    // The record is saved whatever the stop flag says, so an upload the camera
    // saw acknowledged is never lost; only the hand-over races the stop.
    // Without a record the picture would never be processed, not even after a
    // restart: the camera hears of the failure and sends it again.
    auto confirmed = co_await confirm(event.path, *file, picture);
    if (!confirmed) {
        log::get(log::kFtpServer)->error(kListenerSaveFailed, confirmed.error().message);
        co_return false;
    }
    if (*confirmed == Taken::Cut) {
        std::lock_guard lock(problems_mutex_);
        if (cut_paths_.size() >= kMostCutPaths) cut_paths_.clear();
        cut_paths_.insert(event.path);
        co_return false;
    }
    auto sent = co_await (completed_->send(*file) || control_->wait_stopped());
    if (sent.index() == 0 && !std::get<0>(sent))
        log::get(log::kFtpServer)
            ->debug("completion of {} not handed over: {}", log_safe(path_to_text(*file)),
                    std::get<0>(sent).error().message);
    co_return true;
}

std::string camera_problem_text(const ftpd::PeerProblem& p) {
    const std::string address = log_safe(p.address);
    const std::string file = log_safe(ftpd::ftp_basename(p.path));
    switch (p.kind) {
        case ftpd::PeerProblemKind::LoginRefused:
            return fmt::format(kCameraLoginRefused, address);
        case ftpd::PeerProblemKind::LockedOut:
            return fmt::format(kCameraLockedOut, address);
        case ftpd::PeerProblemKind::TlsRequested:
            return fmt::format(kCameraWantsTls, address);
        case ftpd::PeerProblemKind::TlsRequired:
            return fmt::format(kCameraNeedsTls, address);
        case ftpd::PeerProblemKind::TlsFailed:
            return fmt::format(kCameraTlsFailed, address);
        case ftpd::PeerProblemKind::NotFtp:
            return fmt::format(kCameraWantsSftp, address);
        case ftpd::PeerProblemKind::NoSpace:
            return fmt::format(kCameraNoSpace, address, file);
        case ftpd::PeerProblemKind::NameRefused:
            if (auto refused = refused_upload_name(p.path))
                return fmt::format(kCameraNameNotPicture, address, log_safe(visible_name(*refused)));
            return fmt::format(kCameraNameRefused, address, file);
        case ftpd::PeerProblemKind::NotRecorded:
            return fmt::format(kCameraNotRecorded, address, file);
        case ftpd::PeerProblemKind::UploadFailed:
            return fmt::format(kCameraUploadFailed, address, file);
    }
    return {};
}

bool CompletionListener::take_cut(const std::string& ftp_path) {
    std::lock_guard lock(problems_mutex_);
    return cut_paths_.erase(ftp_path) > 0;
}

void CompletionListener::on_problem(const ftpd::PeerProblem& problem) {
    // The engine reports a refused upload as not recorded; one refused as
    // cut is told as cut instead.
    const bool cut = problem.kind == ftpd::PeerProblemKind::NotRecorded && take_cut(problem.path);
    if (!problem_sink_) return;
    const auto now = std::chrono::steady_clock::now();
    {
        std::lock_guard lock(problems_mutex_);
        // Entries older than the interval say nothing any more: the map stays
        // as small as the problems of the last minute.
        std::erase_if(told_, [&](const auto& e) { return now - e.second >= kCameraProblemInterval; });
        if (told_.size() >= kMostToldAddresses) return;
        const int kind = cut ? kToldCut : static_cast<int>(problem.kind);
        auto [it, fresh] = told_.try_emplace({problem.address, kind}, now);
        if (!fresh) return;
    }
    const std::string text = cut ? fmt::format(kCameraUploadCut, log_safe(problem.address),
                                               log_safe(ftpd::ftp_basename(problem.path)))
                                 : camera_problem_text(problem);
    // A refused name is shown as its bytes are, not turned around by them.
    problem_sink_(problem.address, visible_name(ftpd::ftp_basename(problem.path)), text);
}

void FtpUploads::take_arrivals(std::vector<fs::path>& into) {
    while (auto p = completed_->try_receive()) into.push_back(std::move(*p));
}

Result<std::vector<fs::path>> FtpUploads::rescan(TransferHistory& history, const fs::path& root) {
    return history.unfinished_paths(root);
}

std::string_view FtpUploads::log_target() const {
    return log::kFtpServer;
}

namespace {

Status probe_port(std::uint16_t port) {
    rt::asio::io_context io;
    rt::asio::ip::tcp::acceptor acceptor(io);
    boost::system::error_code ec;
    const rt::asio::ip::tcp::endpoint endpoint(rt::asio::ip::address_v4::any(), port);
    acceptor.open(endpoint.protocol(), ec);
    if (!ec) ec = platform::claim_listen_address(acceptor);
    if (!ec) acceptor.bind(endpoint, ec);
    if (ec) return fail(ec, fmt::format(kPortUnusable, port, ec.message()));
    return {};
}

}  // namespace

rt::Task<Result<FtpIntake>> open_ftp_intake(FtpIntakeSettings settings, rt::Executor executor,
                                            rt::asio::thread_pool& pool,
                                            std::shared_ptr<TransferHistory> history,
                                            std::shared_ptr<ServiceControl> control) {
    auto root = co_await rt::run_blocking(pool, [dest = settings.dest_folder]() -> Result<fs::path> {
        std::error_code ec;
        auto canonical = fs::canonical(path_from_text(dest), ec);
        if (ec) return fail(ec.message());
        return canonical;
    });
    if (!root) co_return std::move(root).error();
    if (auto probed = probe_port(settings.port); !probed) co_return std::move(probed).error();

    // Opening the folder touches the disk: on the blocking pool. So does
    // removing what a crash left aside, before any camera can upload.
    auto aside = std::make_shared<AsideUploads>(history->path().parent_path() / kAsideNotesFolder);
    auto storage = co_await rt::run_blocking(pool, [&] {
        aside->remove_leftovers();
        return SharedFilesystem::create(*root, control, pool, history, aside);
    });
    if (!storage) co_return std::move(storage).error();

    auto completed = std::make_shared<CompletionChannel>(executor, kCompletionChannelCapacity);
    ftpd::ServerOptions options;
    options.address = "0.0.0.0";  // cameras reach the computer on any of its networks
    options.port = settings.port;
    options.greeting = kServerGreeting;
    options.tls_mode = settings.tls_mode;
    options.tls = settings.tls;
    // Every connection the engine lets in must find descriptors for its
    // transfers: at the usual soft limit of 1,024, about 500 sessions holding a
    // passive port made new connections hang instead of getting 421.
    static const std::uint64_t descriptors = platform::raise_open_file_limit();
    options.max_connections = ftpd::connections_that_fit(descriptors, options.max_connections);
    auto listener =
        std::make_shared<CompletionListener>(storage->dir(), std::move(history), completed, control, pool);
    listener->set_problem_sink(settings.camera_problem);
    listener->set_activity_sink(settings.camera_activity);
    auto server = std::make_shared<ftpd::Server>(
        executor, options, std::make_shared<SimpleAuthenticator>(settings.username, settings.password),
        storage->factory(), listener, [control]() -> rt::Task<void> { co_await control->wait_stopped(); });
    if (auto bound = server->bind(); !bound) co_return std::move(bound).error();
    co_return FtpIntake{std::move(server), std::make_shared<FtpUploads>(std::move(completed)), *root};
}

}  // namespace norvelle
