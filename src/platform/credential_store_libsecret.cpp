// Secret Service backend (GNOME Keyring, KWallet, KeePassXC) through libsecret.
#include <libsecret/secret.h>

#include <string>

#include "platform/credential_store.hpp"

namespace norvelle {
namespace {

// The attribute names here must match the name/value pairs passed in the calls below. A null name
// ends the list. With SECRET_SCHEMA_NONE the schema name also takes part in matching, so changing
// it would hide entries already saved.
const SecretSchema* schema() {
    static const SecretSchema s = {"jp.quorlis.norvelle.Password",
                                   SECRET_SCHEMA_NONE,
                                   {
                                       {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                       {"username", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                       {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
                                   },
                                   0,
                                   nullptr,
                                   nullptr,
                                   nullptr,
                                   nullptr,
                                   nullptr,
                                   nullptr,
                                   nullptr};
    return &s;
}

// Takes ownership of `error`: the message is copied before the GError is freed, so callers must
// not touch it afterwards. A null error or message gives the fallback text.
Error take_error(GError* error) {
    std::string text = error && error->message ? error->message : "secret service error";
    if (error) g_error_free(error);
    return fail(std::move(text));
}

class SecretServiceStore final : public CredentialStore {
  public:
    explicit SecretServiceStore(std::string service) : service_(std::move(service)) {}

    Result<std::string> read(std::string_view user) override {
        GError* error = nullptr;
        // A string_view need not end in a null byte, which the C call requires, hence the copy.
        const std::string u(user);
        gchar* secret = secret_password_lookup_sync(schema(), nullptr, &error, "service", service_.c_str(),
                                                    "username", u.c_str(), nullptr);
        // A null secret can mean failure or no entry, so the error has to be checked first.
        if (error) return take_error(error);
        if (!secret) return std::string();
        std::string value(secret);
        secret_password_free(secret);
        return value;
    }

    Status write(std::string_view user, std::string_view secret) override {
        GError* error = nullptr;
        // The label is only display text, such as "jp.quorlis.norvelle ftp_password"; lookups go
        // by the attributes. Storing again with equal attributes replaces the entry.
        const std::string u(user), s(secret), label = service_ + " " + u;
        secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), s.c_str(), nullptr,
                                   &error, "service", service_.c_str(), "username", u.c_str(), nullptr);
        if (error) return take_error(error);
        return {};
    }

    Status remove(std::string_view user) override {
        GError* error = nullptr;
        const std::string u(user);
        secret_password_clear_sync(schema(), nullptr, &error, "service", service_.c_str(), "username",
                                   u.c_str(), nullptr);
        // The call also returns FALSE when nothing matched, so only `error` marks a failure.
        if (error) return take_error(error);
        return {};
    }

  private:
    std::string service_;
};

}  // namespace

std::shared_ptr<CredentialStore> make_system_credential_store(std::string service) {
    return std::make_shared<SecretServiceStore>(std::move(service));
}

}  // namespace norvelle
