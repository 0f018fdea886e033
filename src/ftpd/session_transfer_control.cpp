// The control connection while a transfer runs (RFC 959 4.1, 4.1.3): the
// session reads it from the transfer's 150 to its end, and acts on two
// commands at once, ABOR and STAT without an argument. Every other command
// waits for the transfer's reply, and so does everything sent after it, so
// that replies keep the order of the commands: a client reads them in that
// order, and a 200 for a NOOP sent during an upload would pass for the
// upload's success. QUIT waits so too, as RFC 959 asks (the transfer's reply
// first, then the goodbye). While a command waits the session reads nothing
// more: what a client can make it hold is the command line buffer. It takes
// one command a turn, like the command loop, and answers STAT without
// waiting for the socket (reply_now): the watchdog times the transfer.
//
// Before the 150 (while the data connection is awaited, under its own time
// limit) the control connection is not read: an ABOR sent then is answered
// after the transfer's 425, with 225.
//
// ABOR ends the transfer as a cut data connection does (no completion is
// reported, the part written stays for the next try to replace), and the
// transfer's reply is 426, then 226 answers the ABOR. An ABOR sent before the
// data connection's end counts even when the end is seen first: the session
// looks at what the client sent once more before it takes the transfer as
// complete.
//
// The Telnet signals some clients send before ABOR (IP, then the Synch: DM
// as urgent data) stay in the line, which parse_command_line skips; urgent
// data stays in the stream (platform::keep_urgent_data_inline). Over TLS the
// signals come inside the TLS stream.
//
// A client that closes its control connection during a transfer is not taken
// for one that aborted: a camera that hangs up right after its last byte
// would lose the picture. The transfer runs to its end, under its time limit.
#include "base/text.hpp"
#include "ftpd/command_line.hpp"
#include "ftpd/limits.hpp"
#include "ftpd/session.hpp"
#include "ftpd/session_common.hpp"

namespace norvelle::ftpd {

namespace asio = boost::asio;
using asio::ip::tcp;
using rt::Task;

void Session::begin_transfer(std::string doing, std::string path) {
    transfer_ = Transfer{std::move(doing), std::move(path)};
    transfer_bytes_ = 0;
    abort_requested_ = false;
    watch_control();
}

bool Session::end_transfer() {
    if (!transfer_) return false;  // the data connection never opened
    // One last look: an ABOR sent before the data's end aborts the transfer.
    if (life_ != Life::Cut) {
        std::size_t taken = 0;
        while (!abort_requested_ && taken++ < limits::kCommandsAtTransferEnd &&
               take_control_command() == ControlStep::Next) {
        }
    }
    transfer_.reset();
    ++control_watch_;
    if (std::exchange(control_watched_, false)) {
        boost::system::error_code ignored;
        control_.cancel(ignored);  // the wait for the client's next bytes, the only one on the socket
    }
    abort_transfer_ = life_ == Life::Cut;
    return std::exchange(abort_requested_, false);
}

// Acts on what the client has sent, a command a turn, as long as the
// transfer runs and nothing waits for its end: after each, every other
// session and timer on the thread gets its turn (as between commands), and
// when nothing whole is there, the wait for more is the event loop's.
void Session::watch_control() {
    if (!transfer_) return;
    // A turn or a wait that outlives its transfer finds a newer number and does nothing.
    switch (take_control_command()) {
        case ControlStep::Next:
            asio::post(control_.get_executor(), [self = shared_from_this(), number = control_watch_] {
                if (number == self->control_watch_ && self->transfer_) self->watch_control();
            });
            break;
        case ControlStep::Wait:
            control_watched_ = true;
            control_.async_wait(tcp::socket::wait_read, [self = shared_from_this(), number = control_watch_](
                                                            const boost::system::error_code& ec) {
                if (number != self->control_watch_ || !self->transfer_) return;
                self->control_watched_ = false;
                if (!ec) self->watch_control();
            });
            break;
        case ControlStep::Stop:
            break;
    }
}

// Takes the first line the client sent, if it is whole and ABOR or STAT.
Session::ControlStep Session::take_control_command() {
    const boost::system::error_code ec = take_available_input();
    const std::size_t end = inbox_.find('\n');
    // No whole line: read on, unless the client went away or the line is
    // longer than any command (read_command refuses it after the transfer).
    if (end == std::string::npos) return ec ? ControlStep::Stop : ControlStep::Wait;
    const auto parsed = parse_command_line(std::string_view(inbox_).substr(0, end));
    const bool abor = parsed && parsed->verb == "ABOR" && !parsed->has_arg;
    const bool stat = parsed && parsed->verb == "STAT" && !parsed->has_arg;
    // Anything else waits for the transfer's end, and so does a STAT while
    // the client leaves the last answer unread.
    if (!abor && !(stat && outbox_.empty())) return ControlStep::Stop;
    shared_->log->debug("{}: {} during the transfer of {}", peer_.to_string(), parsed->verb,
                        log_safe(transfer_->path));
    inbox_.erase(0, end + 1);
    if (abor) {
        abort_requested_ = true;
        abort_transfer_ = true;
        close_data();  // ends the transfer's waits; a storage thread sees abort_transfer_
        return ControlStep::Stop;
    }
    reply_now(transfer_status());
    return ControlStep::Next;
}

std::string Session::transfer_status() const {
    const std::vector<std::string> lines = {transfer_->doing + " " + transfer_->path,
                                            std::to_string(transfer_bytes_.load()) + " bytes so far"};
    return reply_text(213, "Status of the transfer under way:", lines, "End of status");
}

Task<void> Session::reply_aborted() {
    shared_->log->info("{}: the client aborted a transfer", peer_.to_string());
    if (co_await reply(426, "Connection closed; transfer aborted")) co_await reply(226, "Abort successful");
}

}  // namespace norvelle::ftpd
