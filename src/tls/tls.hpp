#pragma once
// TLS for the FTP engine and the FTP client, on sockets the caller owns.
//
// A Config holds the settings every connection of one side shares (protocol
// versions, the server's key and certificate, the session cache). A Channel
// runs TLS on one connected socket and never waits: each call does what it
// can and says what it needs before it can go on (bytes to read, room to
// write), so the caller waits its own way, on an event loop or on a thread.
//
//     auto config = tls::Config::server(identity);
//     auto channel = tls::Channel::accept(**config, socket.native_handle(), tag);
//     for (;;) {
//         auto step = channel->handshake();
//         if (step.want == tls::Want::Read) { wait until readable; continue; }
//         if (step.want == tls::Want::Write) { wait until writable; continue; }
//         break;  // Done, or Closed/Failed with step.error
//     }
#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "platform/native_handle.hpp"

struct ssl_st;
struct ssl_ctx_st;

namespace norvelle::tls {

// A private key and its certificate, as PEM text, and the certificates a
// server sends after its own (the one that signed it first), none for a self-signed one.
struct Identity {
    std::string key_pem;
    std::string certificate_pem;
    std::vector<std::string> chain_pem;
};

// The keys this side makes: RSA of kRsaKeyBits, for clients that know no
// other, and ECDSA on P-256, smaller and faster where the client has it.
enum class KeyType { Rsa, Ecdsa };
inline constexpr int kRsaKeyBits = 3072;

// A new private key as PEM. RSA takes a noticeable moment (0.2 to 2 s).
Result<std::string> make_key(KeyType type);
// The type of a PEM private key; nothing when it is neither of ours or unreadable.
std::optional<KeyType> key_type(std::string_view key_pem);

// Makes an ECDSA P-256 key and a self-signed certificate naming `name` (its
// common name and first DNS name), the further host names and the IP
// addresses, valid from two days ago for `valid_days`.
Result<Identity> make_self_signed(std::string_view name, const std::vector<std::string>& dns_names,
                                  const std::vector<std::string>& ip_addresses, int valid_days);

// A certificate authority of one computer: a new RSA key and a self-signed
// certificate that may sign server certificates and nothing below them
// (CA:TRUE with a path length of 0, keyCertSign and cRLSign), valid from two
// days ago for `valid_days`.
Result<Identity> make_authority(std::string_view common_name, int valid_days);

// What a server certificate names. Every IPv4 address is written twice: as
// an IP address, which most clients compare with the address they dialled,
// and as a DNS name, the only kind of alternative name some (mbedTLS 2)
// compare at all. Names that are not plain host names or addresses are left out.
struct ServerNames {
    std::string common_name;  // for clients that read only the subject
    std::vector<std::string> dns_names;
    std::vector<std::string> ip_addresses;
};

// A server certificate for `key_pem` (CA:FALSE, serverAuth), signed by
// `authority`, valid from two days ago for `valid_days` but never past the
// authority's own end. Its chain is the authority's certificate.
Result<Identity> sign_server_certificate(const Identity& authority, std::string key_pem,
                                         const ServerNames& names, int valid_days);

// What a certificate says of itself, as this program checks it.
struct CertificateFacts {
    bool authority = false;  // CA:TRUE
    std::string common_name;
    std::vector<std::string> dns_names;
    std::vector<std::string> ip_addresses;
    int days_left = 0;  // whole days until it ends; negative once it has
    std::optional<KeyType> key_type;
};
Result<CertificateFacts> certificate_facts(std::string_view certificate_pem);

// Whether `authority_pem` is named as the signer of `certificate_pem` and its
// key made the certificate's signature.
bool signed_by(std::string_view certificate_pem, std::string_view authority_pem);
// Whether the private key belongs to the certificate.
bool key_fits(std::string_view key_pem, std::string_view certificate_pem);

// The SHA-256 of a certificate's DER form as colon-separated upper-case
// hexadecimal pairs ("3F:A0:...", 95 characters), as people compare it.
Result<std::string> fingerprint(std::string_view certificate_pem);
// The certificate's DER bytes: the same certificate as a binary file.
Result<std::string> certificate_der(std::string_view certificate_pem);

// A key for short keyed digests (HMAC-SHA-256 cut to 64 bits), made at
// random and never written anywhere: whoever keeps a digest can tell the
// same input when it comes again without keeping the input, and cannot find
// inputs that share a digest, nor learn what was digested, without the key.
// Both calls throw std::runtime_error when OpenSSL fails, which it does not
// once it runs at all.
class DigestKey {
  public:
    static DigestKey random();
    ~DigestKey();
    DigestKey(const DigestKey&) = default;
    DigestKey& operator=(const DigestKey&) = default;

    // The digest of the parts in order, each one told apart from the next.
    std::uint64_t digest(std::initializer_list<std::string_view> parts) const;

  private:
    DigestKey() = default;
    std::array<unsigned char, 32> bytes_{};
};

// Which protocol side a Config is for.
enum class Side { Server, Client };

class Config {
  public:
    // TLS 1.2 and 1.3 with the library's default ciphers, these identities
    // (one per key type at most: each client gets the one its ciphers and
    // signature algorithms can use), each sent with its chain, and a bounded
    // cache of sessions a client may resume on its data connections.
    static Result<std::shared_ptr<Config>> server(const std::vector<Identity>& identities);
    static Result<std::shared_ptr<Config>> server(const Identity& identity) {
        return server(std::vector<Identity>{identity});
    }
    // TLS 1.2 and 1.3; the peer's certificate is not checked against any
    // authority (the caller compares its fingerprint with what it trusts).
    static Result<std::shared_ptr<Config>> client();
    ~Config();
    Config(const Config&) = delete;
    Config& operator=(const Config&) = delete;

    Side side() const { return side_; }
    ssl_ctx_st* native() const { return ctx_; }

  private:
    Config(ssl_ctx_st* ctx, Side side) : ctx_(ctx), side_(side) {}
    ssl_ctx_st* ctx_;
    Side side_;
};

// What a channel call needs before it can go on, or how it ended.
enum class Want {
    Done,    // the call did its work (bytes says how much, for read and write)
    Read,    // call again once the socket is readable
    Write,   // call again once the socket is writable
    Closed,  // the peer ended TLS (close_notify) or the connection
    Failed,  // a protocol or socket error: the connection is useless
};

struct Step {
    Want want = Want::Done;
    std::size_t bytes = 0;
    std::string error;  // with Failed
};

// How much a Data channel reads from its socket at once.
inline constexpr std::size_t kBulkReadBuffer = 256 * 1024;

class Channel {
  public:
    // A server side on a connected socket. Sessions it makes carry `tag`, and
    // a session resumed on it tells the tag it was made with (session_tag).
    // A Data channel carries a transfer: the peer gets no session to resume
    // later (TLS 1.3 sends it after the handshake, unasked, as data a peer
    // that uploads never reads), and reads take whatever the socket holds, up
    // to kBulkReadBuffer, rather than a record header and then its body: one
    // system call for many records.
    enum class Use { Control, Data };
    static Result<Channel> accept(const Config& config, platform::NativeSocket socket, std::uint64_t tag,
                                  Use use = Use::Control);
    // A client side; resumes `previous`'s session when it has one (a data
    // connection resuming its control connection's).
    static Result<Channel> connect(const Config& config, platform::NativeSocket socket,
                                   const Channel* previous = nullptr);
    Channel(Channel&& other) noexcept;
    Channel& operator=(Channel&& other) noexcept;
    ~Channel();

    Step handshake();
    // Up to buffer.size() bytes of application data; Done with bytes > 0.
    Step read(std::span<char> buffer);
    // All of bytes or nothing: after Read or Write, call again with the same bytes.
    Step write(std::span<const char> bytes);
    // Sends close_notify (Done once sent); the peer's is not waited for.
    Step close();
    // Bytes waiting in the channel, which no socket readiness announces:
    // decrypted ones, or whole records read ahead. False after a read that
    // wanted the socket: what it holds then is part of a record at most.
    bool pending() const;

    // After the handshake:
    bool resumed() const;
    // The tag of the session in use: the tag given at accept() for a new
    // session, the tag its first connection had for a resumed one.
    std::uint64_t session_tag() const;
    std::string version() const;
    std::string cipher() const;
    // The peer's certificate (PEM), empty when it sent none.
    std::string peer_certificate() const;

  private:
    explicit Channel(ssl_st* ssl) : ssl_(ssl) {}
    Step outcome(int result, std::size_t bytes);
    ssl_st* ssl_;
    bool starved_ = false;  // the last read wanted the socket
};

}  // namespace norvelle::tls
