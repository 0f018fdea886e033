#include <fmt/format.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include "tls/openssl_support.hpp"
#include "tls/tls.hpp"

namespace norvelle::tls {

namespace {

std::string memory_text(BIO* bio) {
    char* data = nullptr;
    const long n = BIO_get_mem_data(bio, &data);
    return n > 0 ? std::string(data, static_cast<std::size_t>(n)) : std::string();
}

bool add_extension(X509* certificate, int nid, const std::string& value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, certificate, certificate, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
    if (!ext) return false;
    const bool added = X509_add_ext(certificate, ext, -1) == 1;
    X509_EXTENSION_free(ext);
    return added;
}

// A name goes into the alternative names only when it is a plain host name:
// the list's own syntax (commas, colons) must not come from outside.
bool plain_host_name(std::string_view name) {
    if (name.empty() || name.size() > 253) return false;
    for (char c : name)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
              c == '.'))
            return false;
    return true;
}

bool plain_ip_address(std::string_view address) {
    if (address.empty() || address.size() > 45) return false;
    for (char c : address)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == '.' ||
              c == ':'))
            return false;
    return true;
}

}  // namespace

Result<Identity> make_self_signed(std::string_view name, const std::vector<std::string>& dns_names,
                                  const std::vector<std::string>& ip_addresses, int valid_days) {
    clear_errors();
    KeyPtr key(EVP_EC_gen("P-256"));
    if (!key) return fail(last_error("key"));
    CertificatePtr certificate(X509_new());
    if (!certificate) return fail(last_error("certificate"));
    X509* x = certificate.get();

    // A random positive 127-bit serial number: two certificates of one
    // computer never share one.
    BIGNUM* serial = BN_new();
    bool ok = serial && BN_rand(serial, 127, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) == 1 &&
              BN_to_ASN1_INTEGER(serial, X509_get_serialNumber(x)) != nullptr;
    BN_free(serial);
    ok = ok && X509_set_version(x, X509_VERSION_3) == 1;
    ok = ok && X509_gmtime_adj(X509_getm_notBefore(x), -3600) != nullptr;
    ok = ok && X509_gmtime_adj(X509_getm_notAfter(x), static_cast<long>(valid_days) * 24 * 3600) != nullptr;
    ok = ok && X509_set_pubkey(x, key.get()) == 1;

    const std::string common_name = plain_host_name(name) ? std::string(name) : std::string("localhost");
    X509_NAME* subject = X509_get_subject_name(x);
    ok = ok && X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_UTF8,
                                          reinterpret_cast<const unsigned char*>(common_name.c_str()), -1, -1,
                                          0) == 1;
    ok = ok && X509_set_issuer_name(x, subject) == 1;

    std::string alt = "DNS:" + common_name;
    for (const auto& n : dns_names)
        if (plain_host_name(n) && n != common_name) alt += ",DNS:" + n;
    for (const auto& a : ip_addresses)
        if (plain_ip_address(a)) alt += ",IP:" + a;
    ok = ok && add_extension(x, NID_basic_constraints, "critical,CA:FALSE");
    ok = ok && add_extension(x, NID_key_usage, "critical,digitalSignature");
    ok = ok && add_extension(x, NID_ext_key_usage, "serverAuth");
    ok = ok && add_extension(x, NID_subject_key_identifier, "hash");
    ok = ok && add_extension(x, NID_subject_alt_name, alt);
    ok = ok && X509_sign(x, key.get(), EVP_sha256()) > 0;
    if (!ok) return fail(last_error("certificate"));

    Identity identity;
    BIO* bio = BIO_new(BIO_s_mem());
    if (!bio) return fail(last_error("certificate"));
    ok = PEM_write_bio_PrivateKey(bio, key.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1;
    if (ok) identity.key_pem = memory_text(bio);
    BIO_free(bio);
    bio = BIO_new(BIO_s_mem());
    ok = ok && bio && PEM_write_bio_X509(bio, x) == 1;
    if (ok) identity.certificate_pem = memory_text(bio);
    BIO_free(bio);
    if (!ok) return fail(last_error("certificate"));
    return identity;
}

Result<std::string> fingerprint(std::string_view certificate_pem) {
    clear_errors();
    auto certificate = read_certificate(certificate_pem);
    if (!certificate) return fail(last_error("certificate"));
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    if (X509_digest(certificate.get(), EVP_sha256(), digest, &n) != 1) return fail(last_error("certificate"));
    std::string text;
    for (unsigned int i = 0; i < n; ++i) {
        if (i) text += ':';
        text += fmt::format("{:02X}", digest[i]);
    }
    return text;
}

}  // namespace norvelle::tls
