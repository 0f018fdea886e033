// Credential Manager backend: one generic credential per entry, its target
// name "<user name>.<service>", its user name field the user name, kept with
// enterprise persistence (it roams with the user's profile). The secret is
// stored as UTF-16 text, the form Windows' own credential dialogs use, so the
// entry can be read and edited in the Credential Manager window.
// windows_text.hpp first: it prepares windows.h as the other system headers expect. clang-format off
#include "platform/windows_text.hpp"
// clang-format on

#include <wincred.h>

#include <string>

#include "platform/credential_store.hpp"

namespace norvelle {
namespace {

using platform::win::error_text;
using platform::win::to_utf8;
using platform::win::to_wide;

// Wipes a secret's copy before its memory is given back.
struct Wipe {
    std::wstring& text;
    ~Wipe() { ::SecureZeroMemory(text.data(), text.size() * sizeof(wchar_t)); }
};

class CredentialManagerStore final : public CredentialStore {
  public:
    explicit CredentialManagerStore(std::string service) : service_(std::move(service)) {}

    Result<std::string> read(std::string_view user) override {
        auto target = target_name(user);
        if (!target) return std::move(target).error();
        PCREDENTIALW cred = nullptr;
        if (!::CredReadW(target->c_str(), CRED_TYPE_GENERIC, 0, &cred)) {
            const DWORD err = ::GetLastError();
            if (err == ERROR_NOT_FOUND) return std::string();
            return fail(error_text(err));
        }
        const DWORD size = cred->CredentialBlobSize;
        if (size % sizeof(wchar_t) != 0) {
            ::CredFree(cred);
            return fail("the stored secret is not UTF-16 text");
        }
        std::wstring secret(reinterpret_cast<const wchar_t*>(cred->CredentialBlob), size / sizeof(wchar_t));
        Wipe wipe{secret};
        ::SecureZeroMemory(cred->CredentialBlob, size);
        ::CredFree(cred);
        return to_utf8(secret);
    }

    Status write(std::string_view user, std::string_view secret) override {
        auto target = target_name(user);
        if (!target) return std::move(target).error();
        auto user_w = to_wide(user);
        auto secret_w = to_wide(secret);
        if (!secret_w) return fail("the password is not valid UTF-8");
        Wipe wipe{*secret_w};
        CREDENTIALW cred{};
        cred.Type = CRED_TYPE_GENERIC;
        cred.TargetName = target->data();
        cred.UserName = user_w->data();
        cred.CredentialBlobSize = static_cast<DWORD>(secret_w->size() * sizeof(wchar_t));
        cred.CredentialBlob = reinterpret_cast<LPBYTE>(secret_w->data());
        cred.Persist = CRED_PERSIST_ENTERPRISE;
        if (!::CredWriteW(&cred, 0)) return fail(error_text(::GetLastError()));
        return {};
    }

    Status remove(std::string_view user) override {
        auto target = target_name(user);
        if (!target) return std::move(target).error();
        if (!::CredDeleteW(target->c_str(), CRED_TYPE_GENERIC, 0)) {
            const DWORD err = ::GetLastError();
            if (err != ERROR_NOT_FOUND) return fail(error_text(err));
        }
        return {};
    }

  private:
    Result<std::wstring> target_name(std::string_view user) const {
        if (user.empty()) return fail("a credential needs a user name");
        std::string name(user);
        name += '.';
        name += service_;
        auto wide = to_wide(name);
        if (!wide) return fail("the credential name is not valid UTF-8");
        return std::move(*wide);
    }

    std::string service_;
};

}  // namespace

std::shared_ptr<CredentialStore> make_system_credential_store(std::string service) {
    return std::make_shared<CredentialManagerStore>(std::move(service));
}

}  // namespace norvelle
