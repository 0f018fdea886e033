#include <openssl/err.h>
#include <openssl/ssl.h>

#include <climits>
#include <cstdint>
#include <utility>

#include "tls/openssl_support.hpp"
#include "tls/tls.hpp"

namespace norvelle::tls {

// ---- shared with the other units ----

void clear_errors() {
    ERR_clear_error();
}

std::string last_error(std::string_view what) {
    std::string text(what);
    const unsigned long code = ERR_get_error();
    if (code != 0) {
        char reason[256];
        ERR_error_string_n(code, reason, sizeof reason);
        text += ": ";
        text += reason;
    }
    ERR_clear_error();
    return text;
}

KeyPtr read_key(std::string_view pem) {
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    if (!bio) return nullptr;
    KeyPtr key(PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr));
    BIO_free(bio);
    return key;
}

CertificatePtr read_certificate(std::string_view pem) {
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    if (!bio) return nullptr;
    CertificatePtr certificate(PEM_read_bio_X509(bio, nullptr, nullptr, nullptr));
    BIO_free(bio);
    return certificate;
}

int connection_tag_index() {
    static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return index;
}

int session_tag_index() {
    static const int index = SSL_SESSION_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return index;
}

// ---- a channel ----

namespace {

void* as_slot(std::uint64_t tag) {
    return reinterpret_cast<void*>(static_cast<std::uintptr_t>(tag));
}

// The socket as OpenSSL's socket layer takes it (a SOCKET is wider than int
// on 64-bit Windows, but its values fit).
int as_fd(platform::NativeSocket socket) {
    return static_cast<int>(socket);
}

}  // namespace

Result<Channel> Channel::accept(const Config& config, platform::NativeSocket socket, std::uint64_t tag,
                                Use use) {
    if (config.side() != Side::Server) return fail("TLS: not a server's settings");
    clear_errors();
    SSL* ssl = SSL_new(config.native());
    if (!ssl) return fail(last_error("TLS"));
    Channel channel(ssl);
    SSL_set_ex_data(ssl, connection_tag_index(), as_slot(tag));
    if (use == Use::Data) {
        SSL_set_num_tickets(ssl, 0);
        SSL_set_read_ahead(ssl, 1);
        SSL_set_default_read_buffer_len(ssl, kBulkReadBuffer);
    }
    if (SSL_set_fd(ssl, as_fd(socket)) != 1) return fail(last_error("TLS"));
    SSL_set_accept_state(ssl);
    return channel;
}

Result<Channel> Channel::connect(const Config& config, platform::NativeSocket socket,
                                 const Channel* previous) {
    if (config.side() != Side::Client) return fail("TLS: not a client's settings");
    clear_errors();
    SSL* ssl = SSL_new(config.native());
    if (!ssl) return fail(last_error("TLS"));
    Channel channel(ssl);
    if (SSL_set_fd(ssl, as_fd(socket)) != 1) return fail(last_error("TLS"));
    if (previous && previous->ssl_) {
        if (SSL_SESSION* session = SSL_get1_session(previous->ssl_)) {
            SSL_set_session(ssl, session);
            SSL_SESSION_free(session);
        }
    }
    SSL_set_connect_state(ssl);
    return channel;
}

Channel::Channel(Channel&& other) noexcept
    : ssl_(std::exchange(other.ssl_, nullptr)), starved_(other.starved_) {}

Channel& Channel::operator=(Channel&& other) noexcept {
    if (this != &other) {
        SSL_free(ssl_);
        ssl_ = std::exchange(other.ssl_, nullptr);
        starved_ = other.starved_;
    }
    return *this;
}

Channel::~Channel() {
    SSL_free(ssl_);
}

Step Channel::outcome(int result, std::size_t bytes) {
    if (result > 0) return Step{Want::Done, bytes, {}};
    switch (SSL_get_error(ssl_, result)) {
        case SSL_ERROR_WANT_READ:
            return Step{Want::Read, 0, {}};
        case SSL_ERROR_WANT_WRITE:
            return Step{Want::Write, 0, {}};
        case SSL_ERROR_ZERO_RETURN:
            return Step{Want::Closed, 0, {}};
        case SSL_ERROR_SYSCALL:
            if (ERR_peek_error() == 0) {
                ERR_clear_error();
                return Step{Want::Failed, 0, "TLS: the connection broke"};
            }
            [[fallthrough]];
        default:
            return Step{Want::Failed, 0, last_error("TLS")};
    }
}

Step Channel::handshake() {
    clear_errors();
    const int r = SSL_do_handshake(ssl_);
    return outcome(r, 0);
}

Step Channel::read(std::span<char> buffer) {
    clear_errors();
    std::size_t got = 0;
    const int r = SSL_read_ex(ssl_, buffer.data(), buffer.size(), &got);
    Step step = outcome(r, got);
    starved_ = step.want == Want::Read;
    return step;
}

Step Channel::write(std::span<const char> bytes) {
    clear_errors();
    std::size_t put = 0;
    const int r = SSL_write_ex(ssl_, bytes.data(), bytes.size(), &put);
    return outcome(r, put);
}

Step Channel::close() {
    clear_errors();
    const int r = SSL_shutdown(ssl_);
    if (r >= 0) return Step{Want::Done, 0, {}};  // 0: ours went out, the peer's is not awaited
    return outcome(r, 0);
}

bool Channel::pending() const {
    // With read-ahead the channel may hold whole records not yet decrypted,
    // which SSL_pending does not count.
    return !starved_ && SSL_has_pending(ssl_) == 1;
}

bool Channel::resumed() const {
    return SSL_session_reused(ssl_) == 1;
}

std::uint64_t Channel::session_tag() const {
    const SSL_SESSION* session = SSL_get0_session(ssl_);
    if (!session) return 0;
    void* slot = SSL_SESSION_get_ex_data(session, session_tag_index());
    if (!resumed() && !slot) slot = SSL_get_ex_data(ssl_, connection_tag_index());
    return static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(slot));
}

std::string Channel::version() const {
    return SSL_get_version(ssl_);
}

std::string Channel::cipher() const {
    const char* name = SSL_get_cipher_name(ssl_);
    return name ? name : "";
}

std::string Channel::peer_certificate() const {
    X509* certificate = SSL_get1_peer_certificate(ssl_);
    if (!certificate) return {};
    std::string pem;
    if (BIO* bio = BIO_new(BIO_s_mem())) {
        if (PEM_write_bio_X509(bio, certificate) == 1) {
            char* data = nullptr;
            const long n = BIO_get_mem_data(bio, &data);
            if (n > 0) pem.assign(data, static_cast<std::size_t>(n));
        }
        BIO_free(bio);
    }
    X509_free(certificate);
    return pem;
}

}  // namespace norvelle::tls
