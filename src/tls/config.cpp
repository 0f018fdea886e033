#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include <mutex>

#include "platform/tcp_socket.hpp"
#include "tls/openssl_support.hpp"
#include "tls/tls.hpp"

namespace norvelle::tls {

namespace {

// Sessions a server keeps for resumption. A data connection resumes its
// control connection's session within seconds; beyond this many the oldest
// go, and a client resuming one of those gets a full handshake.
constexpr long kCachedSessions = 4096;
constexpr unsigned char kSessionContext[] = "ftp";

// A fresh session of the server takes the tag of the connection that made
// it. One that continues a resumed session (TLS 1.3 sends a new ticket after
// each resumption) keeps the tag it carries: resuming does not launder a
// session into the resuming connection's.
int tag_new_session(SSL* ssl, SSL_SESSION* session) {
    if (!SSL_SESSION_get_ex_data(session, session_tag_index()))
        SSL_SESSION_set_ex_data(session, session_tag_index(), SSL_get_ex_data(ssl, connection_tag_index()));
    return 0;  // the cache keeps its own reference
}

void common_settings(SSL_CTX* ctx) {
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    // No renegotiation (TLS 1.2): one handshake per connection. A peer that
    // closes without close_notify has ended the stream like a plain FTP
    // peer that closes its data connection.
    SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION | SSL_OP_IGNORE_UNEXPECTED_EOF);
    SSL_CTX_set_mode(ctx, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
}

}  // namespace

Result<std::shared_ptr<Config>> Config::server(const std::vector<Identity>& identities) {
    static std::once_flag once;
    std::call_once(once, platform::ignore_broken_pipe);
    clear_errors();
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    if (!ctx) return fail(last_error("TLS settings"));
    std::shared_ptr<Config> config(new Config(ctx, Side::Server));
    common_settings(ctx);
    // Server preference picks the strongest cipher both offer. Sessions stay
    // in the cache (no self-contained tickets), so a resumed session is one
    // this server made, carrying the tag of its connection.
    SSL_CTX_set_options(ctx, SSL_OP_CIPHER_SERVER_PREFERENCE | SSL_OP_NO_TICKET);
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_SERVER);
    SSL_CTX_sess_set_cache_size(ctx, kCachedSessions);
    SSL_CTX_set_session_id_context(ctx, kSessionContext, sizeof kSessionContext - 1);
    SSL_CTX_set_num_tickets(ctx, 1);
    SSL_CTX_sess_set_new_cb(ctx, tag_new_session);

    if (identities.empty()) return fail("TLS: a server needs a certificate");
    // OpenSSL keeps one certificate per key type and picks, for each
    // handshake, the one the client's ciphers and signature algorithms allow.
    for (const auto& identity : identities) {
        auto key = read_key(identity.key_pem);
        auto certificate = read_certificate(identity.certificate_pem);
        if (!key || !certificate) return fail(last_error("the key or certificate cannot be read"));
        CertificateStack chain(sk_X509_new_null());
        if (!chain) return fail(last_error("TLS settings"));
        for (const auto& pem : identity.chain_pem) {
            auto link = read_certificate(pem);
            if (!link || sk_X509_push(chain.get(), link.get()) <= 0)
                return fail(last_error("a chain certificate cannot be read"));
            link.release();  // the stack owns it now
        }
        if (SSL_CTX_use_cert_and_key(ctx, certificate.get(), key.get(), chain.get(), 1) != 1)
            return fail(last_error("the key does not fit the certificate"));
    }
    return config;
}

Result<std::shared_ptr<Config>> Config::client() {
    static std::once_flag once;
    std::call_once(once, platform::ignore_broken_pipe);
    clear_errors();
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    if (!ctx) return fail(last_error("TLS settings"));
    std::shared_ptr<Config> config(new Config(ctx, Side::Client));
    common_settings(ctx);
    SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
    return config;
}

Config::~Config() {
    SSL_CTX_free(ctx_);
}

}  // namespace norvelle::tls
