// Logging in and out: USER, PASS, QUIT.
#include <boost/asio/steady_timer.hpp>

#include "base/text.hpp"
#include "ftpd/limits.hpp"
#include "ftpd/session.hpp"
#include "ftpd/session_common.hpp"

namespace norvelle::ftpd {

using rt::Task;

Task<void> Session::cmd_user(Request r) {
    if (r.arg.size() > limits::kUserName) {
        co_await reply(501, "User name too long");
        co_return;
    }
    user_.reset();
    logged_in_ = false;
    // A client that sends USER after its AUTH was refused goes on in plain
    // FTP: TLS is not what it needs, whatever becomes of the login.
    tls_refused_ = false;
    if (tls_required() && !control_tls_) {
        // Before TLS the name, and the password after it, would cross the network in clear.
        report(PeerProblemKind::TlsRequired);
        co_await reply(530, "This server requires FTPS: send AUTH TLS before USER");
        co_return;
    }
    pending_user_ = r.arg;
    // A user that needs no password is in at once.
    auto user = co_await shared_->authenticator->authenticate(r.arg, std::nullopt);
    if (user) {
        logged_in_as(std::move(*user));
        co_await reply(230, "Login successful");
    } else {
        co_await reply(331, "Password required");
    }
}

Task<void> Session::cmd_pass(Request r) {
    if (user_) {
        co_await reply(230, "Already logged in");
        co_return;
    }
    if (pending_user_.empty()) {
        co_await reply(503, "Login with USER first");
        co_return;
    }
    if (r.arg.size() > limits::kPassword) {
        co_await reply(501, "Password too long");
        co_return;
    }
    // An address refused for failed logins gets no answer to its guesses.
    // Only the digest of the login outlives this command, and only if it fails.
    auto& guard = *shared_->login_guard;
    const LoginGuard::Attempt attempt = guard.attempt(pending_user_, r.arg);
    Result<User> user = fail("the address is refused for failed logins");
    if (!guard.refused(peer_, std::chrono::steady_clock::now()))
        user = co_await shared_->authenticator->authenticate(pending_user_, std::move(r.arg));
    if (!user) {
        shared_->log->warn("{}: login of {} refused: {}", peer_.to_string(), log_safe(pending_user_),
                           log_safe(user.error().message));
        pending_user_.clear();
        ++login_failures_;
        const auto verdict = guard.failed(peer_, attempt, std::chrono::steady_clock::now());
        const bool address_refused = verdict.refused;
        report(address_refused ? PeerProblemKind::LockedOut : PeerProblemKind::LoginRefused);
        // The answer comes late, so that guessing stays slow; the wait holds
        // no thread, only this session.
        boost::asio::steady_timer pause(control_.get_executor(), verdict.answer_at);
        co_await pause.async_wait(kAsTuple);
        co_await reply(530, "Authentication failed");
        if (address_refused || login_failures_ >= shared_->options.login_failures_per_session) {
            if (address_refused)
                shared_->log->warn(
                    "{}: refused for {} s after too many different wrong logins", peer_.to_string(),
                    std::chrono::duration_cast<std::chrono::seconds>(shared_->options.address_lockout)
                        .count());
            become(Life::Closing);
        }
        co_return;
    }
    logged_in_as(std::move(*user));
    co_await reply(230, "Login successful");
}

void Session::logged_in_as(User user) {
    user_ = std::move(user);
    logged_in_ = true;
    const bool first = !ever_logged_in_;
    ever_logged_in_ = true;
    if (first) tell(SessionEventKind::LoggedIn);
    login_deadline_ = Clock::time_point::max();
    shared_->log->info("{}: user {} logged in", peer_.to_string(), log_safe(user_->name));
}

Task<void> Session::cmd_quit(Request) {
    become(Life::Quitting);
    co_await reply(221, "Goodbye");
}

}  // namespace norvelle::ftpd
