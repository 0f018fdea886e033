// The Credential Manager backend against the system's own credential calls:
// what it writes is a generic credential of the agreed shape, a missing entry
// reads as empty, an empty password removes the entry.
// windows_text.hpp first: it prepares windows.h as the other system headers expect. clang-format off
#include "platform/windows_text.hpp"
// clang-format on

#include <wincred.h>

#include "check.hpp"
#include "platform/credential_store.hpp"

using namespace norvelle;

namespace {

const wchar_t* kFtpTarget = L"ftp_password.jp.quorlis.norvelle";
const wchar_t* kForwardTarget = L"forward_password.jp.quorlis.norvelle";

// The entry as the system holds it, or the error of reading it.
struct Stored {
    DWORD error = 0;
    DWORD type = 0;
    DWORD persist = 0;
    std::wstring user;
    std::wstring secret;
};

Stored stored(const wchar_t* target) {
    PCREDENTIALW cred = nullptr;
    if (!::CredReadW(target, CRED_TYPE_GENERIC, 0, &cred)) return Stored{::GetLastError()};
    Stored out{0, cred->Type, cred->Persist, cred->UserName ? cred->UserName : L"",
               std::wstring(reinterpret_cast<const wchar_t*>(cred->CredentialBlob),
                            cred->CredentialBlobSize / sizeof(wchar_t))};
    ::CredFree(cred);
    return out;
}

void clear(const wchar_t* target) {
    ::CredDeleteW(target, CRED_TYPE_GENERIC, 0);
}

}  // namespace

TEST(CredentialStore, WritesAGenericCredentialNamedAfterUserAndService) {
    clear(kFtpTarget);
    auto store = make_system_credential_store();
    const std::string password = "pässwörd 日本語 🙂";
    REQUIRE(store->write(kFtpPasswordUser, password));
    const Stored s = stored(kFtpTarget);
    REQUIRE(s.error == 0);
    CHECK_EQ(s.type, DWORD{CRED_TYPE_GENERIC});
    CHECK_EQ(s.persist, DWORD{CRED_PERSIST_ENTERPRISE});
    CHECK_EQ(s.user, std::wstring(L"ftp_password"));
    CHECK_EQ(s.secret, std::wstring(L"pässwörd 日本語 🙂"));

    auto read = load_ftp_password(*store);
    REQUIRE(read);
    CHECK_EQ(*read, password);

    REQUIRE(store->write(kFtpPasswordUser, "second"));
    CHECK_EQ(*load_ftp_password(*store), std::string("second"));
    clear(kFtpTarget);
}

TEST(CredentialStore, MissingReadsEmptyAndAnEmptyPasswordRemoves) {
    clear(kFtpTarget);
    clear(kForwardTarget);
    auto store = make_system_credential_store();
    auto missing = load_forward_password(*store);
    REQUIRE(missing);
    CHECK_EQ(*missing, std::string());
    CHECK(store->remove(kForwardPasswordUser));  // removing what is not there is no error

    REQUIRE(store_password(*store, kFtpPasswordUser, "ftp"));
    REQUIRE(store_password(*store, kForwardPasswordUser, "forward"));
    REQUIRE(store_password(*store, kFtpPasswordUser, ""));
    CHECK_EQ(stored(kFtpTarget).error, DWORD{ERROR_NOT_FOUND});
    CHECK_EQ(*load_ftp_password(*store), std::string());
    CHECK_EQ(*load_forward_password(*store), std::string("forward"));  // the other entry stays
    clear(kForwardTarget);
}

TEST(CredentialStore, RefusesWhatItCannotStoreOrRead) {
    clear(kFtpTarget);
    auto store = make_system_credential_store();
    CHECK(!store->write(kFtpPasswordUser, "bad \xff\xfe bytes"));
    CHECK_EQ(stored(kFtpTarget).error, DWORD{ERROR_NOT_FOUND});
    CHECK(!store->write("", "x"));
    CHECK(!store->read("\xc3"));

    // A secret of odd length was not written as text by this program: an
    // error, never a password made of half a character.
    CREDENTIALW cred{};
    cred.Type = CRED_TYPE_GENERIC;
    cred.TargetName = const_cast<wchar_t*>(kFtpTarget);
    BYTE odd[3] = {'a', 'b', 'c'};
    cred.CredentialBlob = odd;
    cred.CredentialBlobSize = 3;
    cred.Persist = CRED_PERSIST_LOCAL_MACHINE;
    REQUIRE(::CredWriteW(&cred, 0));
    auto read = load_ftp_password(*store);
    CHECK(!read);
    clear(kFtpTarget);
}
