#pragma once
// Logging in: the authenticator turns what the client sent into a user or a refusal.
#include <optional>
#include <string>

#include "base/result.hpp"
#include "runtime/asio.hpp"

namespace norvelle::ftpd {

struct User {
    std::string name;  // as the client sent it
};

class Authenticator {
  public:
    virtual ~Authenticator() = default;
    // Called after USER with no password (a user that needs none logs in at
    // once) and after PASS with the password. A refusal after PASS is answered
    // 530 "Authentication failed"; its text is only logged.
    virtual rt::Task<Result<User>> authenticate(std::string user, std::optional<std::string> password) = 0;
};

}  // namespace norvelle::ftpd
