#pragma once
// The operating system's credential store, addressed by service and user name.
// A missing entry reads as an empty password; storing an empty password removes
// the entry. The calls may block: run them on the blocking pool.
#include <memory>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace norvelle {

inline constexpr const char* kCredentialService = "jp.quorlis.norvelle";
inline constexpr const char* kFtpPasswordUser = "ftp_password";
inline constexpr const char* kForwardPasswordUser = "forward_password";

class CredentialStore {
  public:
    virtual ~CredentialStore() = default;
    // The secret, or empty text when there is no entry.
    virtual Result<std::string> read(std::string_view user) = 0;
    virtual Status write(std::string_view user, std::string_view secret) = 0;
    // Removing a missing entry is not an error.
    virtual Status remove(std::string_view user) = 0;
};

// The platform's store (Secret Service on Linux, Credential Manager on Windows).
std::shared_ptr<CredentialStore> make_system_credential_store(std::string service = kCredentialService);

Result<std::string> load_ftp_password(CredentialStore& store);
Result<std::string> load_forward_password(CredentialStore& store);
// Writes the entry, or removes it when the password is empty (a missing entry
// is no error); the store's error otherwise.
Status store_password(CredentialStore& store, std::string_view user, std::string_view password);

}  // namespace norvelle
