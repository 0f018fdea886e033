// The receive service's certificates in a data folder of the test's own: a
// root that stays, server certificates signed anew only when the computer
// gained a name or an address or they near their end, the move from the
// single certificate of earlier versions, renewal, and the root on a card.
#include "app/ftps.hpp"

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

using namespace norvelle;
using namespace norvelle::test;
namespace fs = std::filesystem;

namespace {

const ComputerNames kAtHome = {"studio", {"192.168.1.20"}};

std::string file_text(const fs::path& p) {
    return read_file(p);
}

// The stored files, to see what a call changed.
struct Stored {
    std::string root, rsa, ecdsa;
    bool operator==(const Stored&) const = default;
};
Stored stored(const fs::path& folder) {
    return {file_text(folder / kRootFileName), file_text(folder / kRsaServerFileName),
            file_text(folder / kEcdsaServerFileName)};
}

std::string key_of(const std::string& identity_file) {
    return identity_file.substr(0, identity_file.find("-----BEGIN CERTIFICATE-----"));
}

tls::CertificateFacts facts_of(const tls::Identity& identity) {
    auto facts = tls::certificate_facts(identity.certificate_pem);
    EXPECT_TRUE(facts) << facts.error().message;
    return facts ? *facts : tls::CertificateFacts{};
}

}  // namespace

// A certificate made for the computer at home, judged against the computer
// elsewhere: only a name or address it lacks, or another address to show
// first, calls for a new one.
TEST(ServerCertificateNames, AreOutdatedOnlyWhenTheComputerHasANameOrAddressTheyLack) {
    const ComputerNames two_adapters = {"studio", {"192.168.1.20", "10.42.0.1"}};
    auto root = tls::make_authority("test root", 30);
    ASSERT_TRUE(root);
    auto made = tls::sign_server_certificate(*root, *tls::make_key(tls::KeyType::Ecdsa),
                                             server_names(two_adapters), 30);
    ASSERT_TRUE(made);
    const auto facts = facts_of(*made);
    const struct {
        const char* situation;
        ComputerNames now;
        std::string outdated;
    } cases[] = {
        {"the same computer", two_adapters, ""},
        {"one adapter gone", kAtHome, ""},
        {"another venue's lease", {"studio", {"192.168.7.31", "10.42.0.1"}}, "it does not name 192.168.7.31"},
        {"a new adapter",
         {"studio", {"192.168.1.20", "10.42.0.1", "172.20.10.2"}},
         "it does not name 172.20.10.2"},
        {"the other adapter shown first",
         {"studio", {"10.42.0.1", "192.168.1.20"}},
         "its common name is 192.168.1.20, not 10.42.0.1"},
        {"a renamed computer", {"darkroom", {"192.168.1.20", "10.42.0.1"}}, "it does not name darkroom"},
        {"no network at all", {"studio", {}}, "its common name is 192.168.1.20, not studio"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(names_outdated(facts, server_names(c.now)), c.outdated) << c.situation;
}

// What a start finds and leaves: the first makes the root and both server
// certificates (the user's files alone); the next keeps them all while the
// computer keeps its names, even with one address fewer. A new address gets
// both server certificates signed anew for it, with their keys and under
// the same root, so a camera that imported the root reaches the new address.
TEST(ServiceCertificates, AreSignedAgainWhenAnAddressAppearsAndTheRootStays) {
    TempDir dir;
    const fs::path folder = dir / "data";
    auto first = load_or_make_certificates(folder, {"studio", {"192.168.1.20", "10.42.0.1"}});
    ASSERT_TRUE(first) << first.error().message;
    EXPECT_TRUE(first->root_made);
    EXPECT_FALSE(first->root_replaced) << "the first root replaces nothing";
    EXPECT_FALSE(first->server_replaced);
    ASSERT_EQ(first->servers.size(), 2u);
    EXPECT_EQ(tls::key_type(first->servers[0].key_pem), tls::KeyType::Rsa);
    EXPECT_EQ(tls::key_type(first->servers[1].key_pem), tls::KeyType::Ecdsa);
    for (const auto& server : first->servers) {
        EXPECT_EQ(server.chain_pem, std::vector<std::string>{first->root_pem});
        EXPECT_TRUE(tls::signed_by(server.certificate_pem, first->root_pem));
    }
    EXPECT_EQ(first->fingerprint, *tls::fingerprint(first->root_pem));
    EXPECT_EQ(stored_root_fingerprint(folder), first->fingerprint);
    for (const char* name : {kRootFileName, kRsaServerFileName, kEcdsaServerFileName})
        EXPECT_EQ(fs::status(folder / name).permissions() & fs::perms::all,
                  fs::perms::owner_read | fs::perms::owner_write)
            << name;
    const Stored made = stored(folder);

    auto again = load_or_make_certificates(folder, kAtHome);
    ASSERT_TRUE(again);
    EXPECT_FALSE(again->root_made);
    EXPECT_EQ(stored(folder), made) << "one address fewer changes nothing";
    EXPECT_EQ(again->servers[0].certificate_pem, first->servers[0].certificate_pem);

    auto moved = load_or_make_certificates(folder, {"studio", {"192.168.7.31"}});
    ASSERT_TRUE(moved);
    EXPECT_FALSE(moved->server_replaced) << "new names are no damage to announce";
    const Stored now = stored(folder);
    EXPECT_EQ(now.root, made.root);
    EXPECT_EQ(moved->fingerprint, first->fingerprint);
    EXPECT_NE(now.rsa, made.rsa);
    EXPECT_NE(now.ecdsa, made.ecdsa);
    EXPECT_EQ(key_of(now.rsa), key_of(made.rsa)) << "only the names changed: the key stays";
    EXPECT_EQ(key_of(now.ecdsa), key_of(made.ecdsa));
    for (const auto& server : moved->servers) {
        const auto facts = facts_of(server);
        EXPECT_EQ(facts.common_name, "192.168.7.31");
        EXPECT_EQ(facts.ip_addresses, (std::vector<std::string>{"192.168.7.31", "127.0.0.1"}));
        EXPECT_TRUE(tls::signed_by(server.certificate_pem, first->root_pem));
    }
}

// A server certificate near its end is signed anew with a new key; one the
// root did not sign (a root replaced by hand, a half-done renewal) too.
TEST(ServiceCertificates, NearTheirEndOrFromAnotherRootAreSignedAgainWithNewKeys) {
    TempDir dir;
    const fs::path folder = dir / "data";
    auto first = load_or_make_certificates(folder, kAtHome);
    ASSERT_TRUE(first);
    auto root_text = file_text(folder / kRootFileName);
    const tls::Identity root{key_of(root_text), root_text.substr(key_of(root_text).size()), {}};
    auto other_root = tls::make_authority("another root", 30);
    ASSERT_TRUE(other_root);
    const struct {
        const char* situation;
        tls::Identity signer;
        int days;
        bool replaced;  // announced as a damaged one
    } cases[] = {
        {"ends within 30 days", root, kReplaceDaysBeforeEnd - 1, false},
        {"signed by another root", *other_root, 30, true},
    };
    for (const auto& c : cases) {
        auto key = tls::make_key(tls::KeyType::Ecdsa);
        auto old = tls::sign_server_certificate(c.signer, *key, server_names(kAtHome), c.days);
        ASSERT_TRUE(old);
        write_file(folder / kEcdsaServerFileName, old->key_pem + old->certificate_pem);
        auto next = load_or_make_certificates(folder, kAtHome);
        ASSERT_TRUE(next) << c.situation;
        EXPECT_EQ(next->server_replaced, c.replaced) << c.situation;
        EXPECT_FALSE(next->root_replaced) << c.situation;
        const auto facts = facts_of(next->servers[1]);
        EXPECT_GT(facts.days_left, kServerValidDays - 2) << c.situation;
        EXPECT_TRUE(tls::signed_by(next->servers[1].certificate_pem, root.certificate_pem)) << c.situation;
        EXPECT_NE(key_of(file_text(folder / kEcdsaServerFileName)), *key) << c.situation;
        EXPECT_EQ(next->fingerprint, first->fingerprint) << c.situation;
    }
}

// Earlier versions kept a self-signed certificate and its key; the next
// start makes a root (cameras must import it), and removes both files.
TEST(ServiceCertificates, AnEarlierVersionsCertificateGivesWayToARootAtTheNextStart) {
    TempDir dir;
    const fs::path folder = dir / "data";
    auto legacy = tls::make_self_signed("studio", {"localhost"}, {"192.168.1.20", "127.0.0.1"}, 1827);
    ASSERT_TRUE(legacy);
    write_file(folder / kLegacyKeyFileName, legacy->key_pem);
    write_file(folder / kLegacyCertificateFileName, legacy->certificate_pem);
    EXPECT_EQ(stored_root_fingerprint(folder), std::nullopt);

    auto moved = load_or_make_certificates(folder, kAtHome);
    ASSERT_TRUE(moved) << moved.error().message;
    EXPECT_TRUE(moved->root_made);
    EXPECT_TRUE(facts_of({"", moved->root_pem, {}}).authority);
    EXPECT_NE(moved->fingerprint, *tls::fingerprint(legacy->certificate_pem));
    EXPECT_FALSE(fs::exists(folder / kLegacyKeyFileName));
    EXPECT_FALSE(fs::exists(folder / kLegacyCertificateFileName));
}

// A root file that holds no usable root is replaced (with a warning in the
// log); one that cannot be read at all is an error, and stays as it was:
// replacing it would turn away every camera that imported it.
TEST(ServiceCertificates, AnUnusableRootIsReplacedAndAnUnreadableOneRefusesTheStart) {
    auto leaf = tls::make_self_signed("studio", {}, {"127.0.0.1"}, 30);
    ASSERT_TRUE(leaf);
    const struct {
        const char* situation;
        std::string content;  // empty: a folder where the file should be
        bool replaced;
    } cases[] = {
        {"text that is no certificate", "not a certificate\n", true},
        {"a certificate that is no authority", leaf->key_pem + leaf->certificate_pem, true},
        {"a key that does not fit", tls::make_key(tls::KeyType::Rsa).value() + leaf->certificate_pem, true},
        {"a folder in its place", "", false},
    };
    for (const auto& c : cases) {
        TempDir dir;
        const fs::path folder = dir / "data";
        if (c.content.empty())
            fs::create_directories(folder / kRootFileName);
        else
            write_file(folder / kRootFileName, c.content);
        auto started = load_or_make_certificates(folder, kAtHome);
        EXPECT_EQ(started.has_value(), c.replaced) << c.situation;
        if (started) {
            EXPECT_TRUE(started->root_made) << c.situation;
            EXPECT_TRUE(started->root_replaced) << c.situation << ": the page must hear of it";
            EXPECT_EQ(stored_root_fingerprint(folder), started->fingerprint) << c.situation;
        } else {
            EXPECT_TRUE(fs::is_directory(folder / kRootFileName)) << c.situation;
            EXPECT_FALSE(fs::exists(folder / kRsaServerFileName)) << c.situation;
        }
    }
}

// A server certificate file that is damaged is replaced under the same root
// and announced as such: a camera that trusted the certificate itself meets
// a new one.
TEST(ServiceCertificates, ADamagedServerCertificateIsReplacedUnderTheSameRootAndSaysSo) {
    const struct {
        const char* situation;
        const char* file;
        std::string content;
    } cases[] = {
        {"cut off after its key", kRsaServerFileName, "-----BEGIN PRIVATE KEY-----\nMIIE"},
        {"emptied", kEcdsaServerFileName, ""},
        {"zeros", kRsaServerFileName, std::string(512, '\0')},
    };
    for (const auto& c : cases) {
        TempDir dir;
        const fs::path folder = dir / "data";
        auto first = load_or_make_certificates(folder, kAtHome);
        ASSERT_TRUE(first);
        const Stored made = stored(folder);
        write_file(folder / c.file, c.content);
        auto next = load_or_make_certificates(folder, kAtHome);
        ASSERT_TRUE(next) << c.situation << ": " << next.error().message;
        EXPECT_TRUE(next->server_replaced) << c.situation;
        EXPECT_FALSE(next->root_replaced) << c.situation;
        EXPECT_EQ(next->fingerprint, first->fingerprint) << c.situation;
        EXPECT_EQ(stored(folder).root, made.root) << c.situation;
        for (const auto& server : next->servers)
            EXPECT_TRUE(tls::signed_by(server.certificate_pem, first->root_pem)) << c.situation;
        auto again = load_or_make_certificates(folder, kAtHome);
        ASSERT_TRUE(again);
        EXPECT_FALSE(again->server_replaced) << c.situation << ": said once, not at every start";
    }
}

// Renewal: a new root, and new server keys under it.
TEST(ServiceCertificates, RenewingMakesANewRootAndNewServerKeys) {
    TempDir dir;
    const fs::path folder = dir / "data";
    auto first = load_or_make_certificates(folder, kAtHome);
    ASSERT_TRUE(first);
    const Stored before = stored(folder);
    auto renewed = renew_certificates(folder, kAtHome);
    ASSERT_TRUE(renewed) << renewed.error().message;
    const Stored after = stored(folder);
    EXPECT_NE(renewed->fingerprint, first->fingerprint);
    EXPECT_EQ(stored_root_fingerprint(folder), renewed->fingerprint);
    EXPECT_NE(key_of(after.root), key_of(before.root));
    EXPECT_NE(key_of(after.rsa), key_of(before.rsa));
    EXPECT_NE(key_of(after.ecdsa), key_of(before.ecdsa));
    for (const auto& server : renewed->servers) {
        EXPECT_TRUE(tls::signed_by(server.certificate_pem, renewed->root_pem));
        EXPECT_FALSE(tls::signed_by(server.certificate_pem, first->root_pem));
    }
}

// On the card: the root's certificate alone, as DER in ROOT.CER and as PEM in
// ROOT.CRT and ROOT.PEM, the key nowhere; a link of one of those names is
// replaced by the file, and what it pointed at is left as it was.
TEST(RootOnACard, HoldsTheRootAsDerAndPemAndReplacesLinksWithoutFollowingThem) {
    TempDir dir;
    const fs::path folder = dir / "data";
    const fs::path card = dir / "card";
    fs::create_directories(card);
    write_file(dir / "elsewhere.txt", "keep me");
    fs::create_symlink(dir / "elsewhere.txt", card / "ROOT.CRT");
    auto saved = save_root_certificate(folder, card);
    ASSERT_TRUE(saved) << saved.error().message;
    EXPECT_EQ(*saved, (std::vector<std::string>{"ROOT.CER", "ROOT.CRT", "ROOT.PEM"}));
    const auto root_text = file_text(folder / kRootFileName);
    const std::string certificate = root_text.substr(key_of(root_text).size());
    EXPECT_EQ(file_text(card / "ROOT.PEM"), certificate);
    EXPECT_EQ(file_text(card / "ROOT.CRT"), certificate);
    EXPECT_EQ(file_text(card / "ROOT.CER"), *tls::certificate_der(certificate));
    EXPECT_FALSE(fs::is_symlink(card / "ROOT.CRT"));
    EXPECT_EQ(file_text(dir / "elsewhere.txt"), "keep me");
    for (const char* name : {"ROOT.CER", "ROOT.CRT", "ROOT.PEM"})
        EXPECT_EQ(file_text(card / name).find("PRIVATE KEY"), std::string::npos) << name;
    // Saved before any start: the start that follows uses the same root.
    auto started = load_or_make_certificates(folder, kAtHome);
    ASSERT_TRUE(started);
    EXPECT_FALSE(started->root_made);
    EXPECT_EQ(started->root_pem, certificate);
}
