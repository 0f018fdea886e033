// File transfers: RETR, STOR, APPE, with REST for a restart offset and ALLO.
#include <boost/asio/write.hpp>
#include <charconv>
#include <utility>

#include "ftpd/limits.hpp"
#include "ftpd/native_socket.hpp"
#include "ftpd/session.hpp"
#include "ftpd/session_common.hpp"

namespace norvelle::ftpd {

namespace asio = boost::asio;
using rt::Task;

namespace {

std::optional<std::uint64_t> parse_u64(std::string_view s) {
    std::uint64_t v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc{} || p != s.data() + s.size() || s.empty()) return std::nullopt;
    return v;
}

// What a failed upload tells the camera's user; nothing for a transfer that
// was cut off (the camera sends it again) or a path outside what it may use.
std::optional<PeerProblemKind> upload_problem(ErrorKind kind) {
    switch (kind) {
        case ErrorKind::InsufficientSpace:
            return PeerProblemKind::NoSpace;
        case ErrorKind::InvalidName:
            return PeerProblemKind::NameRefused;
        case ErrorKind::LocalError:
            return PeerProblemKind::UploadFailed;
        default:
            return std::nullopt;
    }
}

// Takes what a protected connection holds: records are decrypted one at a
// time (16 KiB at most), so the buffer is filled from as many as there are
// before the file gets it, rather than written a record at a time.
Received receive_tls(tls::Channel& channel, std::span<char> buffer) {
    Received out;
    while (out.bytes < buffer.size()) {
        const tls::Step step = channel.read(buffer.subspan(out.bytes));
        if (step.want == tls::Want::Done) {
            out.bytes += step.bytes;
            continue;
        }
        if (out.bytes > 0) break;  // the end or a failure shows again at the next call
        switch (step.want) {
            case tls::Want::Closed:
                out.status = Received::Status::End;
                return out;
            case tls::Want::Failed:
                out.status = Received::Status::Failed;
                out.error = step.error;
                return out;
            default:  // nothing whole has arrived yet
                out.status = Received::Status::Empty;
                return out;
        }
    }
    out.status = Received::Status::Data;
    return out;
}

}  // namespace

// ---- the upload's view of the data connection ----

class Session::UploadSource final : public DataSource {
  public:
    UploadSource(Session& s, std::string path) : s_(s), path_(std::move(path)) {}
    bool open_failed() const { return open_failed_; }

    Task<Outcome<std::size_t>> read_some(std::span<char> buf) override {
        if (!co_await open()) co_return StorageError{ErrorKind::ConnectionClosed, "no data connection"};
        if (!s_.data_) co_return StorageError{ErrorKind::ConnectionClosed, "data connection closed"};
        s_.watch(Watch::Data, s_.shared_->options.data_connection_wait);
        if (s_.data_tls_) {
            const tls::Step got = co_await s_.drive(*s_.data_, [&] { return s_.data_tls_->read(buf); });
            s_.unwatch();
            if (got.want == tls::Want::Closed) co_return std::size_t{0};
            if (s_.data_timed_out_) co_return timed_out();
            if (got.want != tls::Want::Done) co_return StorageError{ErrorKind::ConnectionClosed, got.error};
            s_.transfer_bytes_ += got.bytes;
            co_return got.bytes;
        }
        auto [ec, n] = co_await s_.data_->async_read_some(asio::buffer(buf.data(), buf.size()), kAsTuple);
        s_.unwatch();
        if (ec == asio::error::eof) co_return std::size_t{0};
        if (s_.data_timed_out_) co_return timed_out();
        if (ec) co_return StorageError{ErrorKind::ConnectionClosed, ec.message()};
        s_.transfer_bytes_ += n;
        co_return n;
    }

    Task<std::optional<NativeStream>> open_native() override {
        if (!co_await open() || !s_.data_) co_return std::nullopt;
        boost::system::error_code ec;
        protocol_ = s_.data_->local_endpoint(ec).protocol();
        wake_at(kNativeWakeBytes);
        // The storage's threads now read the socket between waits on the
        // event loop; until the upload returns, the socket stays open
        // whatever happens (close_data only cancels the wait).
        s_.native_busy_ = true;
        NativeStream stream;
        stream.fd = s_.data_->native_handle();
        if (s_.data_tls_)
            stream.receive = [channel = &*s_.data_tls_](std::span<char> buffer) {
                return receive_tls(*channel, buffer);
            };
        stream.should_stop = [flag = &s_.abort_transfer_] { return flag->load(std::memory_order_relaxed); };
        stream.received = [count = &s_.transfer_bytes_](std::size_t n) {
            count->fetch_add(n, std::memory_order_relaxed);
        };
        co_return stream;
    }

    // The wait wakes for the first byte, so a slow sender's bytes are taken
    // as they come and its silence is timed exactly; while a blocking thread
    // reads, the socket wakes only for half a chunk.
    Task<Outcome<void>> wait_readable() override {
        if (s_.abort_transfer_ || s_.life_ == Life::Cut || !s_.data_)
            co_return StorageError{ErrorKind::ConnectionClosed, "transfer stopped"};
        // Bytes the channel decrypted already are announced by no socket.
        if (s_.data_tls_ && s_.data_tls_->pending()) co_return Outcome<void>{};
        // Back into the event loop for the wait.
        if (auto back = reclaim(); !back) co_return back.error();
        wake_at(1);
        s_.watch(Watch::Data, s_.shared_->options.data_connection_wait);
        auto [ec] = co_await s_.data_->async_wait(tcp::socket::wait_read, kAsTuple);
        s_.unwatch();
        wake_at(kNativeWakeBytes);
        if (!ec && native_reads_leave_event_loop()) {
            // Out of it while the storage's thread reads; close_data then
            // closes the released socket itself.
            boost::system::error_code released;
            const platform::NativeSocket socket = s_.data_->release(released);
            if (!released) s_.released_data_ = socket;
        }
        if (s_.data_timed_out_) co_return timed_out();
        if (s_.abort_transfer_) co_return StorageError{ErrorKind::ConnectionClosed, "transfer stopped"};
        if (ec) co_return StorageError{ErrorKind::ConnectionClosed, ec.message()};
        co_return Outcome<void>{};
    }

    // Puts a socket the storage's thread had outside the event loop back in.
    Outcome<void> reclaim() {
        if (!s_.released_data_) return {};
        boost::system::error_code ec;
        s_.data_->assign(protocol_, *s_.released_data_, ec);
        if (ec) return StorageError{ErrorKind::ConnectionClosed, ec.message()};
        s_.released_data_.reset();
        return {};
    }

  private:
    static StorageError timed_out() { return {ErrorKind::ConnectionClosed, "data connection timed out"}; }

    void wake_at(int bytes) {
        boost::system::error_code ignored;  // where the system lacks the option, waits wake more often
        s_.data_->set_option(asio::socket_base::receive_low_watermark(bytes), ignored);
    }

    // The data connection opens with the first read, whichever way it comes;
    // false only for that first read, when it did not open.
    Task<bool> open() {
        if (opened_) co_return true;
        opened_ = true;
        open_failed_ = !co_await s_.open_data();
        if (!open_failed_) {
            s_.begin_transfer("Receiving", path_);
            s_.upload_path_ = path_;
            s_.tell(SessionEventKind::UploadStarted, path_);
            s_.sample_upload();
        }
        co_return !open_failed_;
    }

    // While the storage's reader has the socket, it wakes (and the event loop
    // hears of it) once half a chunk has arrived, or the client has finished,
    // or the window is full, rather than for every segment: a fast upload
    // costs few wake-ups.
    static constexpr int kNativeWakeBytes = static_cast<int>(limits::kTransferChunk / 2);

    Session& s_;
    std::string path_;
    tcp protocol_ = tcp::v4();
    bool opened_ = false;
    bool open_failed_ = false;
};

// ---- downloads ----

Task<void> Session::cmd_retr(Request r) {
    const std::uint64_t offset = std::exchange(rest_, 0);  // a restart offset serves one transfer
    auto reader = co_await storage_->download(*user_, r.path, offset);
    if (!reader) {
        reset_data();
        co_await reply_error(reader.error());
        co_return;
    }
    if (!co_await open_data()) {
        reset_data();
        co_await reply(425, "Can't open data connection");
        co_return;
    }
    begin_transfer("Sending", r.path);
    auto sent = co_await send_file(**reader);
    const bool aborted = end_transfer();
    if (sent && !aborted) co_await close_data_tls();
    reset_data();
    if (aborted) {
        co_await reply_aborted();
        co_return;
    }
    if (!sent) {
        co_await reply_error(sent.error());
        co_return;
    }
    co_await notify(EventKind::DownloadCompleted, r.path, *sent);
    co_await reply(226, "Transfer complete");
}

// Copies the file to the open data connection; returns the bytes sent.
Task<Outcome<std::uint64_t>> Session::send_file(FileReader& reader) {
    std::unique_ptr<char[]> buf(new char[limits::kTransferChunk]);
    std::uint64_t total = 0;
    for (;;) {
        auto n = co_await reader.read({buf.get(), limits::kTransferChunk});
        if (!n) co_return n.error();
        if (*n == 0) co_return total;
        if (auto written = co_await write_data({buf.get(), *n}); !written) co_return written.error();
        total += *n;
        transfer_bytes_ = total;
    }
}

// ---- uploads ----

Task<void> Session::cmd_stor(Request r) {
    co_await store(std::move(r.path), UploadStart::Mode::Replace);
}
Task<void> Session::cmd_appe(Request r) {
    co_await store(std::move(r.path), UploadStart::Mode::Append);
}

Task<void> Session::store(std::string path, UploadStart::Mode mode) {
    UploadStart start{mode, 0};
    const std::uint64_t offset = std::exchange(rest_, 0);  // a restart offset serves one transfer
    if (mode == UploadStart::Mode::Replace && offset > 0) start = UploadStart{UploadStart::Mode::At, offset};
    UploadSource source(*this, path);
    auto stored = co_await storage_->upload(*user_, path, start, source);
    native_busy_ = false;
    unwatch();
    // The upload's end is told once its outcome is known (below); the
    // progress timer stops now.
    progress_timer_.cancel();
    struct EndTold {
        Session& s;
        bool completed = false;
        ~EndTold() {
            if (!s.upload_path_.empty())
                s.tell(SessionEventKind::UploadEnded, std::exchange(s.upload_path_, {}), completed);
            s.allo_.reset();
        }
    } end_told{*this};
    // An aborted upload is a cut one, whatever the storage made of it: the
    // part written stays for the next try, and nobody hears of it.
    const bool aborted = end_transfer();
    if (stored && !aborted && source.reclaim()) co_await close_data_tls();
    reset_data();
    if (aborted) {
        co_await reply_aborted();
        co_return;
    }
    if (!stored) {
        if (source.open_failed()) {
            co_await reply(425, "Can't open data connection");
        } else {
            const StorageError error =
                life_ == Life::Cut ? StorageError{ErrorKind::ConnectionClosed, "cut off"} : stored.error();
            if (auto problem = upload_problem(error.kind)) report(*problem, path);
            co_await reply_error(error);
        }
        co_return;
    }
    // The listener has the upload, where the storage keeps it, before the
    // client hears of its success; the client's reply is the same wherever that is.
    if (!co_await notify(EventKind::UploadCompleted, stored->path, stored->bytes)) {
        report(PeerProblemKind::NotRecorded, path);
        co_await reply(451, "Local error in processing");
        co_return;
    }
    // A camera that works: some connections stay kept for its address.
    shared_->uploaders.uploaded(peer_);
    end_told.completed = true;
    co_await reply(226, "Transfer complete");
}

Task<void> Session::cmd_rest(Request r) {
    auto offset = parse_u64(r.arg);
    if (!offset) {
        co_await reply(501, "Invalid REST parameter");
        co_return;
    }
    rest_ = *offset;
    const std::string text = "Restarting at " + std::to_string(*offset) + ". Send STORE or RETRIEVE.";
    co_await reply(350, text);
}

Task<void> Session::cmd_allo(Request r) {
    // "ALLO <size>" or "ALLO <size> R <record>": the size of the next upload.
    const std::string_view arg = r.arg;
    allo_ = parse_u64(arg.substr(0, arg.find(' ')));
    // 200 rather than 202: some embedded clients take 202 for a failure.
    co_await reply(200, "ALLO ok");
}

}  // namespace norvelle::ftpd
