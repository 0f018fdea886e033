/*
 * Thin helpers that tie fixed user names to whichever store the caller passes in, returning its
 * result or error unchanged and keeping no state.
 */
#include "platform/credential_store.hpp"

namespace norvelle {

Result<std::string> load_ftp_password(CredentialStore& store) {
    return store.read(kFtpPasswordUser);
}

Result<std::string> load_forward_password(CredentialStore& store) {
    return store.read(kForwardPasswordUser);
}

Status store_password(CredentialStore& store, std::string_view user, std::string_view password) {
    if (password.empty()) return store.remove(user);
    return store.write(user, password);
}

}  // namespace norvelle
