#include <fmt/format.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include "tls/openssl_support.hpp"
#include "tls/tls.hpp"

namespace norvelle::tls {

namespace {

// Certificates start two days before they are made: a camera whose clock
// keeps local time as if it were UTC runs up to 14 hours behind, and one
// set by hand a day wrong would refuse a certificate from its future.
constexpr long kBackdateSeconds = 2L * 24 * 3600;

std::string memory_text(BIO* bio) {
    char* data = nullptr;
    const long n = BIO_get_mem_data(bio, &data);
    return n > 0 ? std::string(data, static_cast<std::size_t>(n)) : std::string();
}

bool add_extension(X509* certificate, X509* signer, int nid, const std::string& value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, signer, certificate, nullptr, nullptr, 0);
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

bool ipv4_address(std::string_view address) {
    return plain_ip_address(address) && address.find(':') == std::string_view::npos;
}

KeyPtr new_key(KeyType type) {
    return KeyPtr(type == KeyType::Rsa ? EVP_RSA_gen(kRsaKeyBits) : EVP_EC_gen("P-256"));
}

std::optional<KeyType> type_of(EVP_PKEY* key) {
    if (!key) return std::nullopt;
    switch (EVP_PKEY_get_base_id(key)) {
        case EVP_PKEY_RSA:
            return KeyType::Rsa;
        case EVP_PKEY_EC:
            return KeyType::Ecdsa;
        default:
            return std::nullopt;
    }
}

// A version 3 certificate for `key` with a random positive 127-bit serial
// number (two certificates of one computer never share one), valid from
// kBackdateSeconds ago for `valid_days`, but not past `not_after` when given.
CertificatePtr new_certificate(EVP_PKEY* key, int valid_days, const ASN1_TIME* not_after = nullptr) {
    CertificatePtr certificate(X509_new());
    if (!certificate) return nullptr;
    X509* x = certificate.get();
    BIGNUM* serial = BN_new();
    bool ok = serial && BN_rand(serial, 127, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) == 1 &&
              BN_to_ASN1_INTEGER(serial, X509_get_serialNumber(x)) != nullptr;
    BN_free(serial);
    ok = ok && X509_set_version(x, X509_VERSION_3) == 1;
    ok = ok && X509_time_adj_ex(X509_getm_notBefore(x), 0, -kBackdateSeconds, nullptr) != nullptr;
    ok = ok && X509_time_adj_ex(X509_getm_notAfter(x), valid_days, 0, nullptr) != nullptr;
    if (ok && not_after && ASN1_TIME_compare(X509_get0_notAfter(x), not_after) > 0)
        ok = X509_set1_notAfter(x, not_after) == 1;
    ok = ok && X509_set_pubkey(x, key) == 1;
    return ok ? std::move(certificate) : nullptr;
}

bool add_subject(X509* x, std::string_view organization, const std::string& common_name) {
    X509_NAME* subject = X509_get_subject_name(x);
    auto add = [subject](const char* field, std::string_view value) {
        const std::string text(value);
        return X509_NAME_add_entry_by_txt(subject, field, MBSTRING_UTF8,
                                          reinterpret_cast<const unsigned char*>(text.c_str()), -1, -1,
                                          0) == 1;
    };
    return (organization.empty() || add("O", organization)) && add("CN", common_name);
}

Result<std::string> certificate_pem(X509* x) {
    BIO* bio = BIO_new(BIO_s_mem());
    const bool ok = bio && PEM_write_bio_X509(bio, x) == 1;
    std::string pem = ok ? memory_text(bio) : std::string();
    BIO_free(bio);
    if (!ok) return fail(last_error("certificate"));
    return pem;
}

Result<std::string> key_pem_of(EVP_PKEY* key) {
    BIO* bio = BIO_new(BIO_s_mem());
    const bool ok = bio && PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
    std::string pem = ok ? memory_text(bio) : std::string();
    BIO_free(bio);
    if (!ok) return fail(last_error("key"));
    return pem;
}

Result<Identity> identity_of(EVP_PKEY* key, X509* x) {
    auto key_text = key_pem_of(key);
    if (!key_text) return std::move(key_text).error();
    auto certificate_text = certificate_pem(x);
    if (!certificate_text) return std::move(certificate_text).error();
    return Identity{std::move(*key_text), std::move(*certificate_text), {}};
}

std::string asn1_text(const ASN1_STRING* s) {
    unsigned char* utf8 = nullptr;
    const int n = ASN1_STRING_to_UTF8(&utf8, s);
    std::string out = n > 0 ? std::string(reinterpret_cast<char*>(utf8), static_cast<std::size_t>(n)) : "";
    OPENSSL_free(utf8);
    return out;
}

std::string address_text(const ASN1_OCTET_STRING* bytes) {
    const unsigned char* b = ASN1_STRING_get0_data(bytes);
    const int n = ASN1_STRING_length(bytes);
    if (n == 4) return fmt::format("{}.{}.{}.{}", b[0], b[1], b[2], b[3]);
    std::string out;
    for (int i = 0; i + 1 < n; i += 2) out += fmt::format("{}{:x}", i ? ":" : "", (b[i] << 8) | b[i + 1]);
    return out;
}

}  // namespace

Result<std::string> make_key(KeyType type) {
    clear_errors();
    KeyPtr key = new_key(type);
    if (!key) return fail(last_error("key"));
    return key_pem_of(key.get());
}

std::optional<KeyType> key_type(std::string_view key_pem) {
    KeyPtr key = read_key(key_pem);
    clear_errors();
    return type_of(key.get());
}

Result<Identity> make_self_signed(std::string_view name, const std::vector<std::string>& dns_names,
                                  const std::vector<std::string>& ip_addresses, int valid_days) {
    clear_errors();
    KeyPtr key = new_key(KeyType::Ecdsa);
    if (!key) return fail(last_error("key"));
    CertificatePtr certificate = new_certificate(key.get(), valid_days);
    if (!certificate) return fail(last_error("certificate"));
    X509* x = certificate.get();

    const std::string common_name = plain_host_name(name) ? std::string(name) : std::string("localhost");
    bool ok = add_subject(x, "", common_name) && X509_set_issuer_name(x, X509_get_subject_name(x)) == 1;
    std::string alt = "DNS:" + common_name;
    for (const auto& n : dns_names)
        if (plain_host_name(n) && n != common_name) alt += ",DNS:" + n;
    for (const auto& a : ip_addresses)
        if (plain_ip_address(a)) alt += ",IP:" + a;
    ok = ok && add_extension(x, x, NID_basic_constraints, "critical,CA:FALSE");
    ok = ok && add_extension(x, x, NID_key_usage, "critical,digitalSignature");
    ok = ok && add_extension(x, x, NID_ext_key_usage, "serverAuth");
    ok = ok && add_extension(x, x, NID_subject_key_identifier, "hash");
    ok = ok && add_extension(x, x, NID_subject_alt_name, alt);
    ok = ok && X509_sign(x, key.get(), EVP_sha256()) > 0;
    if (!ok) return fail(last_error("certificate"));
    return identity_of(key.get(), x);
}

Result<Identity> make_authority(std::string_view common_name, int valid_days) {
    clear_errors();
    KeyPtr key = new_key(KeyType::Rsa);
    if (!key) return fail(last_error("key"));
    CertificatePtr certificate = new_certificate(key.get(), valid_days);
    if (!certificate) return fail(last_error("certificate"));
    X509* x = certificate.get();
    bool ok = add_subject(x, "Norvelle", std::string(common_name)) &&
              X509_set_issuer_name(x, X509_get_subject_name(x)) == 1;
    ok = ok && add_extension(x, x, NID_basic_constraints, "critical,CA:TRUE,pathlen:0");
    ok = ok && add_extension(x, x, NID_key_usage, "critical,keyCertSign,cRLSign");
    ok = ok && add_extension(x, x, NID_subject_key_identifier, "hash");
    // SHA-256 with PKCS #1 v1.5 padding: what every client verifies.
    ok = ok && X509_sign(x, key.get(), EVP_sha256()) > 0;
    if (!ok) return fail(last_error("certificate"));
    return identity_of(key.get(), x);
}

Result<Identity> sign_server_certificate(const Identity& authority, std::string key_pem,
                                         const ServerNames& names, int valid_days) {
    clear_errors();
    KeyPtr authority_key = read_key(authority.key_pem);
    CertificatePtr signer = read_certificate(authority.certificate_pem);
    KeyPtr key = read_key(key_pem);
    if (!authority_key || !signer || !key) return fail(last_error("the authority or the key cannot be read"));
    const auto type = type_of(key.get());
    if (!type) return fail("certificate: the key is neither RSA nor ECDSA");
    CertificatePtr certificate = new_certificate(key.get(), valid_days, X509_get0_notAfter(signer.get()));
    if (!certificate) return fail(last_error("certificate"));
    X509* x = certificate.get();

    std::string alt;
    auto add_alt = [&alt](std::string_view kind, const std::string& value) {
        const std::string entry = std::string(kind) + ":" + value;
        if (("," + alt + ",").find("," + entry + ",") != std::string::npos) return;
        alt += (alt.empty() ? "" : ",") + entry;
    };
    for (const auto& n : names.dns_names)
        if (plain_host_name(n)) add_alt("DNS", n);
    for (const auto& a : names.ip_addresses)
        if (plain_ip_address(a)) {
            add_alt("IP", a);
            if (ipv4_address(a)) add_alt("DNS", a);
        }
    const bool plain_common_name = plain_host_name(names.common_name);
    if (alt.empty() && !plain_common_name) return fail("certificate: no name to certify");
    const std::string common_name = plain_common_name ? names.common_name : std::string("localhost");

    bool ok =
        add_subject(x, "", common_name) && X509_set_issuer_name(x, X509_get_subject_name(signer.get())) == 1;
    ok = ok && add_extension(x, signer.get(), NID_basic_constraints, "critical,CA:FALSE");
    // An RSA key may also carry the session key (TLS 1.2's RSA key exchange,
    // which some old clients offer alone); an ECDSA key only signs.
    ok = ok && add_extension(x, signer.get(), NID_key_usage,
                             *type == KeyType::Rsa ? "critical,digitalSignature,keyEncipherment"
                                                   : "critical,digitalSignature");
    ok = ok && add_extension(x, signer.get(), NID_ext_key_usage, "serverAuth");
    ok = ok && add_extension(x, signer.get(), NID_subject_key_identifier, "hash");
    ok = ok && add_extension(x, signer.get(), NID_authority_key_identifier, "keyid:always");
    ok = ok && (alt.empty() || add_extension(x, signer.get(), NID_subject_alt_name, alt));
    ok = ok && X509_sign(x, authority_key.get(), EVP_sha256()) > 0;
    if (!ok) return fail(last_error("certificate"));
    auto pem = certificate_pem(x);
    if (!pem) return std::move(pem).error();
    return Identity{std::move(key_pem), std::move(*pem), {authority.certificate_pem}};
}

Result<CertificateFacts> certificate_facts(std::string_view certificate_pem_text) {
    clear_errors();
    CertificatePtr certificate = read_certificate(certificate_pem_text);
    if (!certificate) return fail(last_error("certificate"));
    X509* x = certificate.get();
    CertificateFacts facts;
    facts.authority = X509_check_ca(x) == 1;
    const X509_NAME* subject = X509_get_subject_name(x);
    if (const int at = X509_NAME_get_index_by_NID(subject, NID_commonName, -1); at >= 0)
        facts.common_name = asn1_text(X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, at)));
    if (auto* alt =
            static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(x, NID_subject_alt_name, nullptr, nullptr))) {
        for (int i = 0; i < sk_GENERAL_NAME_num(alt); ++i) {
            const GENERAL_NAME* name = sk_GENERAL_NAME_value(alt, i);
            if (name->type == GEN_DNS) facts.dns_names.push_back(asn1_text(name->d.dNSName));
            if (name->type == GEN_IPADD) facts.ip_addresses.push_back(address_text(name->d.iPAddress));
        }
        GENERAL_NAMES_free(alt);
    }
    int days = 0, seconds = 0;
    if (ASN1_TIME_diff(&days, &seconds, nullptr, X509_get0_notAfter(x)) != 1)
        return fail(last_error("certificate"));
    const long long left = static_cast<long long>(days) * 86400 + seconds;
    facts.days_left = static_cast<int>(left >= 0 ? left / 86400 : -((-left + 86399) / 86400));
    facts.key_type = type_of(X509_get0_pubkey(x));
    clear_errors();
    return facts;
}

bool signed_by(std::string_view certificate_pem_text, std::string_view authority_pem) {
    CertificatePtr certificate = read_certificate(certificate_pem_text);
    CertificatePtr authority = read_certificate(authority_pem);
    const bool by_it = certificate && authority &&
                       X509_check_issued(authority.get(), certificate.get()) == X509_V_OK &&
                       X509_verify(certificate.get(), X509_get0_pubkey(authority.get())) == 1;
    clear_errors();
    return by_it;
}

bool key_fits(std::string_view key_pem, std::string_view certificate_pem_text) {
    KeyPtr key = read_key(key_pem);
    CertificatePtr certificate = read_certificate(certificate_pem_text);
    const bool fits = key && certificate && X509_check_private_key(certificate.get(), key.get()) == 1;
    clear_errors();
    return fits;
}

Result<std::string> fingerprint(std::string_view certificate_pem_text) {
    clear_errors();
    auto certificate = read_certificate(certificate_pem_text);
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

Result<std::string> certificate_der(std::string_view certificate_pem_text) {
    clear_errors();
    auto certificate = read_certificate(certificate_pem_text);
    if (!certificate) return fail(last_error("certificate"));
    unsigned char* der = nullptr;
    const int n = i2d_X509(certificate.get(), &der);
    if (n <= 0) return fail(last_error("certificate"));
    std::string out(reinterpret_cast<char*>(der), static_cast<std::size_t>(n));
    OPENSSL_free(der);
    return out;
}

}  // namespace norvelle::tls
