#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <memory>
#include <stdexcept>

#include "tls/openssl_support.hpp"
#include "tls/tls.hpp"

namespace norvelle::tls {

namespace {
struct MacFree {
    void operator()(EVP_MAC* p) const { EVP_MAC_free(p); }
};
struct MacContextFree {
    void operator()(EVP_MAC_CTX* p) const { EVP_MAC_CTX_free(p); }
};
}  // namespace

DigestKey DigestKey::random() {
    DigestKey key;
    clear_errors();
    if (RAND_bytes(key.bytes_.data(), static_cast<int>(key.bytes_.size())) != 1)
        throw std::runtime_error(last_error("digest key"));
    return key;
}

DigestKey::~DigestKey() {
    OPENSSL_cleanse(bytes_.data(), bytes_.size());
}

std::uint64_t DigestKey::digest(std::initializer_list<std::string_view> parts) const {
    clear_errors();
    std::unique_ptr<EVP_MAC, MacFree> mac(EVP_MAC_fetch(nullptr, "HMAC", nullptr));
    std::unique_ptr<EVP_MAC_CTX, MacContextFree> ctx(mac ? EVP_MAC_CTX_new(mac.get()) : nullptr);
    char sha256[] = "SHA256";
    const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, sha256, 0),
                                 OSSL_PARAM_construct_end()};
    bool ok = ctx && EVP_MAC_init(ctx.get(), bytes_.data(), bytes_.size(), params) == 1;
    // Each part after its length: ("ab", "c") and ("a", "bc") are different input.
    for (const std::string_view part : parts) {
        unsigned char length[8];
        for (std::size_t i = 0; i < sizeof length; ++i)
            length[i] = static_cast<unsigned char>(static_cast<std::uint64_t>(part.size()) >> (8 * i));
        ok = ok && EVP_MAC_update(ctx.get(), length, sizeof length) == 1 &&
             EVP_MAC_update(ctx.get(), reinterpret_cast<const unsigned char*>(part.data()), part.size()) == 1;
    }
    unsigned char out[EVP_MAX_MD_SIZE];
    std::size_t n = 0;
    ok = ok && EVP_MAC_final(ctx.get(), out, &n, sizeof out) == 1 && n >= sizeof(std::uint64_t);
    if (!ok) throw std::runtime_error(last_error("keyed digest"));
    std::uint64_t d = 0;
    for (std::size_t i = 0; i < sizeof d; ++i) d = (d << 8) | out[i];
    OPENSSL_cleanse(out, sizeof out);
    return d;
}

}  // namespace norvelle::tls
