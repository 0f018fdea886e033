// The certificates of a computer's own authority, checked by real verifiers:
// OpenSSL's (curl's and Python's library) and mbedTLS 2's, the TLS of many
// cameras, each given only the root and the name a client dialled.
#include <gtest/gtest.h>

#include "support/headless.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"
#include "tls/tls.hpp"

using namespace norvelle::test;
namespace tls = norvelle::tls;
namespace fs = std::filesystem;

namespace {

const tls::ServerNames kStudio = {"192.0.2.7",
                                  {"studio-laptop", "studio-laptop.local", "localhost"},
                                  {"192.0.2.7", "198.51.100.3", "127.0.0.1"}};

// OpenSSL's verdict on `certificate` for `name` against the root alone.
bool openssl_accepts(const fs::path& root, const fs::path& certificate, const std::string& name,
                     bool address) {
    auto r = run_process({"openssl", "verify", "-CAfile", root.string(), "-purpose", "sslserver",
                          address ? "-verify_ip" : "-verify_hostname", name, certificate.string()});
    return r.exit_code == 0 && r.output == certificate.string() + ": OK\n";
}

bool mbedtls_accepts(const fs::path& root, const fs::path& certificate, const std::string& name) {
    auto r = run_process({(build_dir() / "tests" / "mbedtls_client").string(), "verify", root.string(),
                          certificate.string(), name});
    return r.exit_code == 0;
}

}  // namespace

// Each name and address the certificate was made for passes both
// verifiers, whichever the key type, with the root as PEM or as DER (mbedTLS
// reads ROOT.CER); a name it was not made for passes neither. mbedTLS 2
// compares an address only with the DNS names, never with the common name or
// the IP addresses, so only an address written as a DNS name too passes it.
TEST(ServerCertificates, VerifyByEveryNameTheyWereMadeForAgainstTheRootAlone) {
    TempDir dir;
    auto root = tls::make_authority("test root", 30);
    ASSERT_TRUE(root) << root.error().message;
    write_file(dir / "root.pem", root->certificate_pem);
    write_file(dir / "root.der", *tls::certificate_der(root->certificate_pem));
    const struct {
        std::string name;
        bool address;
        bool accepted;
    } cases[] = {
        {"192.0.2.7", true, true},      {"198.51.100.3", true, true},   {"127.0.0.1", true, true},
        {"studio-laptop", false, true}, {"localhost", false, true},     {"studio-laptop.local", false, true},
        {"192.0.2.8", true, false},     {"other-laptop", false, false},
    };
    for (auto type : {tls::KeyType::Rsa, tls::KeyType::Ecdsa}) {
        auto key = tls::make_key(type);
        ASSERT_TRUE(key);
        EXPECT_EQ(tls::key_type(*key), type);
        auto server = tls::sign_server_certificate(*root, *key, kStudio, 397);
        ASSERT_TRUE(server) << server.error().message;
        EXPECT_EQ(server->chain_pem, std::vector<std::string>{root->certificate_pem});
        const fs::path file = dir / (type == tls::KeyType::Rsa ? "rsa.pem" : "ecdsa.pem");
        write_file(file, server->certificate_pem);
        for (const auto& c : cases) {
            EXPECT_EQ(openssl_accepts(dir / "root.pem", file, c.name, c.address), c.accepted)
                << file << " " << c.name;
            for (const char* r : {"root.pem", "root.der"})
                EXPECT_EQ(mbedtls_accepts(dir / r, file, c.name), c.accepted)
                    << file << " " << c.name << " " << r;
        }
        // Not by another computer's root, however alike.
        auto other = tls::make_authority("test root", 30);
        write_file(dir / "other.pem", other->certificate_pem);
        EXPECT_FALSE(openssl_accepts(dir / "other.pem", file, "192.0.2.7", true));
        EXPECT_FALSE(tls::signed_by(server->certificate_pem, other->certificate_pem));
        EXPECT_TRUE(tls::signed_by(server->certificate_pem, root->certificate_pem));
    }
}

// What the program reads back to decide whether to sign anew is what was
// written, and a server certificate never outlives the root that signs it.
TEST(ServerCertificates, TellTheirNamesAndEndAndNeverOutliveTheirRoot) {
    auto root = tls::make_authority("short root", 30);
    ASSERT_TRUE(root);
    auto server = tls::sign_server_certificate(*root, *tls::make_key(tls::KeyType::Ecdsa), kStudio, 397);
    ASSERT_TRUE(server);
    auto root_facts = tls::certificate_facts(root->certificate_pem);
    ASSERT_TRUE(root_facts);
    EXPECT_TRUE(root_facts->authority);
    EXPECT_EQ(root_facts->key_type, tls::KeyType::Rsa);
    // 30 days from the second it was made: 29 whole days and the rest, or 30
    // when read within that second.
    EXPECT_TRUE(root_facts->days_left == 29 || root_facts->days_left == 30) << root_facts->days_left;

    auto facts = tls::certificate_facts(server->certificate_pem);  // read after the root's: never more left
    ASSERT_TRUE(facts);
    EXPECT_LE(facts->days_left, root_facts->days_left);
    EXPECT_FALSE(facts->authority);
    EXPECT_EQ(facts->common_name, "192.0.2.7");
    EXPECT_EQ(facts->ip_addresses, kStudio.ip_addresses);
    EXPECT_EQ(facts->dns_names, (std::vector<std::string>{"studio-laptop", "studio-laptop.local", "localhost",
                                                          "192.0.2.7", "198.51.100.3", "127.0.0.1"}));
    EXPECT_EQ(facts->key_type, tls::KeyType::Ecdsa);
}
