// FTPS (RFC 4217): AUTH TLS turns the control connection into a TLS one,
// PBSZ and PROT decide whether data connections are protected, CCC is
// refused. Every TLS call here runs on the session's strand and never
// blocks: a channel says what it needs, and drive() waits for it on the
// event loop under the session's watchdog.
#include <atomic>

#include "base/text.hpp"
#include "ftpd/session.hpp"
#include "ftpd/session_common.hpp"

namespace norvelle::ftpd {

namespace asio = boost::asio;
using asio::ip::tcp;
using rt::Task;

namespace {
// Every session's TLS sessions carry a tag of its own; 0 means none.
std::atomic<std::uint64_t> g_next_tag{1};
}  // namespace

Task<tls::Step> Session::drive(tcp::socket& socket, std::function<tls::Step()> call) {
    for (;;) {
        tls::Step step = call();
        if (step.want != tls::Want::Read && step.want != tls::Want::Write) co_return step;
        // A limit that passed just as the socket became ready ends the wait all the same.
        if (life_ == Life::Cut || life_ == Life::TimedOut || !socket.is_open())
            co_return tls::Step{tls::Want::Failed, 0, "cut off"};
        auto [ec] = co_await socket.async_wait(
            step.want == tls::Want::Read ? tcp::socket::wait_read : tcp::socket::wait_write, kAsTuple);
        if (ec) co_return tls::Step{tls::Want::Failed, 0, ec.message()};
    }
}

Task<void> Session::cmd_auth(Request r) {
    const auto& o = shared_->options;
    if (o.tls_mode == TlsMode::Off || !o.tls) {
        // There is no TLS here. Whether the client needed it shows only at
        // the end of the connection (see end()): many ask first and go on in
        // plain FTP.
        tls_refused_ = true;
        co_await reply(500, "Unknown command");
        co_return;
    }
    const std::string mechanism = ascii_upper(r.arg);
    if (mechanism != "TLS" && mechanism != "TLS-C" && mechanism != "SSL") {
        co_await reply(504, "Security mechanism not understood, use AUTH TLS");
        co_return;
    }
    if (control_tls_) {
        co_await reply(503, "TLS is already in use");
        co_return;
    }
    // The handshake starts right after the reply; a client that sent anything
    // behind the command sent it in clear, and cannot be told apart from its
    // handshake: no TLS for it.
    if (!inbox_.empty()) {
        shared_->log->warn("{}: sent more after AUTH before the handshake", peer_.to_string());
        co_await reply(503, "Send nothing after AUTH before the TLS handshake");
        become(Life::Closing);
        co_return;
    }
    const std::uint64_t tag = g_next_tag.fetch_add(1);
    auto channel = tls::Channel::accept(*o.tls, control_.native_handle(), tag);
    if (!channel) {
        shared_->log->error("{}: {}", peer_.to_string(), channel.error().message);
        co_await reply(431, "TLS is not available");
        co_return;
    }
    if (!co_await reply(234, "AUTH TLS successful")) co_return;
    // A new security state: the client logs in again (RFC 2228).
    user_.reset();
    logged_in_ = false;
    pending_user_.clear();
    rename_from_.reset();
    pbsz_ = false;
    protect_data_ = false;
    reset_data();
    tls_tag_ = tag;
    control_tls_.emplace(std::move(*channel));
    watch(Watch::Control, o.data_connection_wait);
    const tls::Step done = co_await drive(control_, [this] { return control_tls_->handshake(); });
    unwatch();
    if (done.want != tls::Want::Done) {
        shared_->log->warn("{}: TLS handshake failed: {}", peer_.to_string(),
                           life_ == Life::TimedOut ? std::string("timed out") : log_safe(done.error));
        report(PeerProblemKind::TlsFailed);
        // Neither side can speak on this connection any more, in TLS or in
        // plain text: it closes at once, with no farewell.
        become(Life::Broken);
        co_return;
    }
    shared_->log->info("{}: control connection protected ({}, {})", peer_.to_string(),
                       control_tls_->version(), control_tls_->cipher());
}

Task<void> Session::cmd_pbsz(Request r) {
    if (!control_tls_) {
        co_await reply(503, "PBSZ needs AUTH TLS first");
        co_return;
    }
    // Stream mode over TLS has no protection buffer: any size asked is 0.
    if (r.arg.empty() || r.arg.find_first_not_of("0123456789") != std::string::npos) {
        co_await reply(501, "PBSZ takes a decimal number");
        co_return;
    }
    pbsz_ = true;
    co_await reply(200, "PBSZ=0");
}

Task<void> Session::cmd_prot(Request r) {
    if (!control_tls_) {
        co_await reply(503, "PROT needs AUTH TLS first");
        co_return;
    }
    const std::string level = ascii_upper(r.arg);
    if (level == "P") {
        protect_data_ = true;
        co_await reply(200, "Protection level set to Private");
    } else if (level == "C") {
        if (tls_required()) {
            co_await reply(534, "Data connections must be protected here");
            co_return;
        }
        protect_data_ = false;
        co_await reply(200, "Protection level set to Clear");
    } else if (level == "S" || level == "E") {
        co_await reply(536, "Only protection levels C and P are supported");
    } else {
        co_await reply(504, "Unknown protection level");
    }
}

Task<void> Session::cmd_ccc(Request) {
    if (!control_tls_) {
        co_await reply(533, "The control connection is not protected");
        co_return;
    }
    co_await reply(534, "The control connection stays protected");
}

// After 150: the data connection's handshake under the data connection wait.
// A client that resumes a TLS session there must resume this session's own;
// whether it must resume at all is the server's setting.
//
// A data connection issues no session ticket: a client that uploads never
// reads its data connection, and closing a socket with the ticket unread
// makes its system reset the connection, which throws away the end of the
// upload still on its way (curl loses the last records of a file so).
Task<bool> Session::protect_data() {
    auto channel = tls::Channel::accept(*shared_->options.tls, data_->native_handle(), tls_tag_,
                                        tls::Channel::Use::Data);
    if (!channel) {
        shared_->log->error("{}: {}", peer_.to_string(), channel.error().message);
        co_return false;
    }
    data_tls_.emplace(std::move(*channel));
    boost::system::error_code ec;
    data_->non_blocking(true, ec);
    watch(Watch::Data, shared_->options.data_connection_wait);
    const tls::Step done = co_await drive(*data_, [this] { return data_tls_->handshake(); });
    unwatch();
    const char* refused = nullptr;
    if (done.want != tls::Want::Done)
        shared_->log->warn("{}: data connection TLS handshake failed: {}", peer_.to_string(),
                           data_timed_out_ ? std::string("timed out") : log_safe(done.error));
    else if (data_tls_->resumed() && data_tls_->session_tag() != tls_tag_)
        refused = "resumed the TLS session of another connection";
    else if (!data_tls_->resumed() && shared_->options.require_tls_session_reuse)
        refused = "did not resume the control connection's TLS session";
    if (refused) shared_->log->warn("{}: refused a data connection that {}", peer_.to_string(), refused);
    if (done.want != tls::Want::Done || refused) {
        close_data();
        co_return false;
    }
    co_return true;
}

// Tells the client the data is complete (close_notify) before the socket
// closes, briefly: a client gone already costs nothing more.
Task<void> Session::close_data_tls() {
    if (!data_tls_ || !data_ || !data_->is_open()) co_return;
    watch(Watch::Data, shared_->options.data_connection_wait);
    co_await drive(*data_, [this] { return data_tls_->close(); });
    unwatch();
}

}  // namespace norvelle::ftpd
