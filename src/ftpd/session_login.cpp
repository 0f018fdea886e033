// Logging in and out: USER, PASS, QUIT.
#include "ftpd/limits.hpp"
#include "ftpd/session.hpp"

namespace norvelle::ftpd {

using rt::Task;

Task<void> Session::cmd_user(Request r) {
    if (r.arg.size() > limits::kUserName) {
        co_await reply(501, "User name too long");
        co_return;
    }
    user_.reset();
    pending_user_ = r.arg;
    // A user that needs no password is in at once.
    auto user = co_await shared_->authenticator->authenticate(r.arg, std::nullopt);
    if (user) {
        user_ = std::move(*user);
        shared_->log->info("{}: user {} logged in", peer_.to_string(), user_->name);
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
    auto user = co_await shared_->authenticator->authenticate(pending_user_, std::move(r.arg));
    if (!user) {
        shared_->log->warn("{}: login of {} refused: {}", peer_.to_string(), pending_user_,
                           user.error().message);
        pending_user_.clear();
        co_await reply(530, "Authentication failed");
        co_return;
    }
    user_ = std::move(*user);
    shared_->log->info("{}: user {} logged in", peer_.to_string(), user_->name);
    co_await reply(230, "Login successful");
}

Task<void> Session::cmd_quit(Request) {
    become(Life::Quitting);
    co_await reply(221, "Goodbye");
}

}  // namespace norvelle::ftpd
