#pragma once
// What the tls units share inside: OpenSSL's error queue as text, owning
// pointers for its objects, the slots where sessions keep their tag.
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <memory>
#include <string>
#include <string_view>

namespace norvelle::tls {

// Empties the thread's error queue, so that the next failure's text is its own.
void clear_errors();
// "what: the library's reason", and empties the queue.
std::string last_error(std::string_view what);

struct KeyFree {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct CertificateFree {
    void operator()(X509* p) const { X509_free(p); }
};
struct CertificateStackFree {
    void operator()(STACK_OF(X509) * p) const { sk_X509_pop_free(p, X509_free); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyFree>;
using CertificatePtr = std::unique_ptr<X509, CertificateFree>;
using CertificateStack = std::unique_ptr<STACK_OF(X509), CertificateStackFree>;

KeyPtr read_key(std::string_view pem);
CertificatePtr read_certificate(std::string_view pem);

// The ex_data slots: a connection's tag, and the tag a session was made with.
int connection_tag_index();
int session_tag_index();

}  // namespace norvelle::tls
