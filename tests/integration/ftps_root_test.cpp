// The receive service's root certificate as cameras use it, through the
// headless host: saved to a folder as a memory card would get it, then the
// only thing real clients trust (curl and Python over OpenSSL, lftp over
// GnuTLS, mbedTLS 2 as many cameras have it), dialling the computer by each
// of its addresses, before and after it gains one; clients that offer only
// RSA or only ECDSA; the chain the server sends; renewal.
#include <gtest/gtest.h>
#include <unistd.h>

#include "support/expect_ok.hpp"
#include "support/headless.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

using namespace norvelle::test;
namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

// A camera's connection: the program and arguments that reach the service at
// `address` and upload (or, for mbedTLS, complete a verified handshake),
// trusting the root files in `card` alone and checking the name dialled.
struct Client {
    const char* name;
    std::vector<std::string> (*argv)(const std::string& address, const std::string& port,
                                     const fs::path& card, const fs::path& work);
};

std::vector<std::string> curl(const std::string& address, const std::string& port, const fs::path& card,
                              const fs::path& work, const std::string& tag,
                              std::vector<std::string> options) {
    std::vector<std::string> argv = {"curl", "-sS", "--ssl-reqd", "--cacert", (card / "ROOT.PEM").string()};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.insert(argv.end(), {"-T", (work / "picture.jpg").string(),
                             "ftp://" + address + ":" + port + "/" + address + "-" + tag + ".jpg"});
    return argv;
}

constexpr const char* kFtplibUpload = R"(
import ftplib, io, ssl, sys
host, port, root, name = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4]
context = ssl.create_default_context(cafile=root)  # the name dialled is checked
f = ftplib.FTP_TLS(context=context, timeout=10)
f.connect(host, port)
f.login()
f.prot_p()
print(f.storbinary("STOR " + name, io.BytesIO(b"picture" * 1000)))
f.quit()
)";

const Client kClients[] = {
    {"curl", [](const std::string& a, const std::string& p, const fs::path& card,
                const fs::path& work) { return curl(a, p, card, work, "curl", {}); }},
    {"curl offering only ECDHE-RSA suites in TLS 1.2",
     [](const std::string& a, const std::string& p, const fs::path& card, const fs::path& work) {
         return curl(a, p, card, work, "rsa",
                     {"--tlsv1.2", "--tls-max", "1.2", "--ciphers",
                      "ECDHE-RSA-AES128-GCM-SHA256:ECDHE-RSA-AES256-GCM-SHA384"});
     }},
    {"curl offering only ECDHE-ECDSA suites in TLS 1.2",
     [](const std::string& a, const std::string& p, const fs::path& card, const fs::path& work) {
         return curl(a, p, card, work, "ecdsa",
                     {"--tlsv1.2", "--tls-max", "1.2", "--ciphers", "ECDHE-ECDSA-AES128-GCM-SHA256"});
     }},
    {"Python's ftplib",
     [](const std::string& a, const std::string& p, const fs::path& card, const fs::path& work) {
         return std::vector<std::string>{"python3", (work / "upload.py").string(), a,
                                         p,         (card / "ROOT.PEM").string(),  a + "-ftplib.jpg"};
     }},
    {"lftp",
     [](const std::string& a, const std::string& p, const fs::path& card, const fs::path& work) {
         return std::vector<std::string>{
             "lftp", "-c",
             "set ssl:ca-file " + (card / "ROOT.PEM").string() +
                 "; set ssl:verify-certificate yes; set ssl:check-hostname yes; set ftp:ssl-force true;"
                 " set ftp:ssl-allow-anonymous true;"
                 " set ftp:ssl-protect-data true; set net:max-retries 1; set net:timeout 10; open ftp://" +
                 a + ":" + p + "; put " + (work / "picture.jpg").string() + " -o " + a + "-lftp.jpg"};
     }},
    {"mbedTLS 2 with ROOT.CER",
     [](const std::string& a, const std::string& p, const fs::path& card, const fs::path&) {
         return std::vector<std::string>{(build_dir() / "tests" / "mbedtls_client").string(), "ftps", a, p,
                                         (card / "ROOT.CER").string()};
     }},
    {"mbedTLS 2 offering only RSA suites",
     [](const std::string& a, const std::string& p, const fs::path& card, const fs::path&) {
         return std::vector<std::string>{(build_dir() / "tests" / "mbedtls_client").string(),
                                         "ftps",
                                         a,
                                         p,
                                         (card / "ROOT.CER").string(),
                                         "rsa"};
     }},
};

class FtpsRoot : public ::testing::Test {
  protected:
    void SetUp() override {
        fs::create_directories(dir / "home" / "Pictures");
        fs::create_directories(card());
        write_file(dir / "picture.jpg", std::string(50'000, 'p'));
        write_file(dir / "upload.py", kFtplibUpload);
    }

    // The host, in the network namespace `ns` when one is given.
    void start_host(const std::string& ns = "") {
        std::vector<std::string> launcher;
        if (!ns.empty()) launcher = {"ip", "netns", "exec", ns};
        host = std::make_unique<HeadlessHost>(HeadlessHost::Env{{"XDG_DATA_HOME", (dir / "data").string()},
                                                                {"HOME", (dir / "home").string()},
                                                                {"DISPLAY", ""}},
                                              launcher);
        ok("set_port", {{"port", port}});
        ok("set_dest_folder", {{"folder", host_path(dir / "home" / "Pictures")}});
        ok("set_ftps_mode", {{"mode", "required"}});
    }

    fs::path data() const { return dir / "data" / "jp.quorlis.norvelle"; }
    fs::path card() const { return dir / "card"; }
    json ok(const std::string& command, json args = json::object()) {
        return expect_ok(*host, command, std::move(args));
    }
    std::string error(const std::string& command, json args = json::object()) {
        auto answer = host->call(command, std::move(args));
        EXPECT_TRUE(answer.contains("error")) << command << ": " << answer.dump();
        return answer.value("error", std::string());
    }
    // Every client, by each address; `prefix` runs them in a namespace.
    void every_client_connects(const std::vector<std::string>& addresses,
                               const std::vector<std::string>& prefix, const char* when) {
        for (const auto& address : addresses)
            for (const auto& client : kClients) {
                auto argv = prefix;
                const auto own = client.argv(address, std::to_string(port), card(), dir.path());
                argv.insert(argv.end(), own.begin(), own.end());
                const auto run = run_process(argv);
                EXPECT_EQ(run.exit_code, 0) << client.name << " by " << address << " " << when << ":\n"
                                            << run.output;
            }
    }
    std::string openssl_fingerprint(const fs::path& pem) {
        auto r = run_process({"openssl", "x509", "-in", pem.string(), "-noout", "-fingerprint", "-sha256"});
        const std::string prefix = "sha256 Fingerprint=";
        return r.output.rfind(prefix, 0) == 0 ? r.output.substr(prefix.size(), 95) : r.output;
    }

    TempDir dir;
    unsigned short port = free_port();
    std::unique_ptr<HeadlessHost> host;
};

// A network namespace of the test's own, removed at the end.
struct Namespace {
    std::string name = "norvelle-ftps-" + std::to_string(::getpid());
    Namespace() { run_process({"ip", "netns", "add", name}); }
    ~Namespace() { run_process({"ip", "netns", "del", name}); }
    std::vector<std::string> exec() const { return {"ip", "netns", "exec", name}; }
    ProcessResult run(const std::string& script) const {
        auto argv = exec();
        argv.insert(argv.end(), {"sh", "-ec", script});
        return run_process(argv);
    }
};

}  // namespace

// The computer on a LAN (documentation addresses on a veth pair inside the
// namespace: nothing leaves it), its root saved to the card before any
// start. Every client reaches it by its address, 127.0.0.1 and localhost.
// Then, the service stopped, a second adapter appears (a cable to a camera)
// and the service starts again: by the new address and the old, every client
// still connects with the root saved before, which did not change.
TEST_F(FtpsRoot, ClientsTrustingOnlyTheSavedRootReachEveryAddressBeforeAndAfterOneAppears) {
    if (host_is_windows()) GTEST_SKIP() << "network namespaces are Linux's";
    if (::geteuid() != 0 || run_process({"ip", "netns", "list"}).exit_code != 0)
        GTEST_SKIP() << "network namespaces need root and iproute2";
    Namespace ns;
    auto up = ns.run(
        "ip link set lo up; ip link add va type veth peer name vb; ip addr add 198.51.100.7/24 dev va;"
        " ip link set vb up; ip link set va up; ip route add default via 198.51.100.1 dev va");
    ASSERT_EQ(up.exit_code, 0) << up.output;
    start_host(ns.name);
    const json saved = ok("save_root_certificate", {{"folder", host_path(card())}});
    const std::string fingerprint = saved["fingerprint"];
    EXPECT_EQ(openssl_fingerprint(card() / "ROOT.PEM"), fingerprint);
    ok("start_server");
    EXPECT_EQ(ok("get_status")["certificate_fingerprint"], fingerprint);
    every_client_connects({"198.51.100.7", "127.0.0.1", "localhost"}, ns.exec(), "at first");
    ok("stop_server");

    auto cable = ns.run(
        "ip link add vc type veth peer name vd; ip addr add 203.0.113.9/24 dev vc; ip link set vd up;"
        " ip link set vc up");
    ASSERT_EQ(cable.exit_code, 0) << cable.output;
    ok("start_server");
    EXPECT_EQ(ok("get_status")["certificate_fingerprint"], fingerprint) << "the root stays";
    every_client_connects({"203.0.113.9", "198.51.100.7"}, ns.exec(), "after an address appeared");
    ok("stop_server");
    EXPECT_EQ(openssl_fingerprint(card() / "ROOT.PEM"), fingerprint);
}

// What the server sends: its certificate, then the root, which is byte for
// byte the root saved to the card (ROOT.PEM as PEM, ROOT.CER as DER), the
// root whose fingerprint the page shows. The server certificate is RSA for a
// client that takes only RSA signatures and ECDSA for one that takes only
// ECDSA, each signed by that root.
TEST_F(FtpsRoot, SavedRootIsTheOneTheServerChainsTo) {
    start_host();
    ok("start_server");
    const json saved = ok("save_root_certificate", {{"folder", host_path(card())}});
    EXPECT_EQ(saved["folder"], host_path(card()));
    EXPECT_EQ(saved["files"], json({"ROOT.CER", "ROOT.CRT", "ROOT.PEM"}));
    EXPECT_EQ(saved["fingerprint"], ok("get_status")["certificate_fingerprint"]);
    EXPECT_EQ(openssl_fingerprint(card() / "ROOT.PEM"), saved["fingerprint"]);
    EXPECT_EQ(read_file(card() / "ROOT.CRT"), read_file(card() / "ROOT.PEM"));

    const struct {
        const char* offer;
        std::vector<std::string> options;
        const char* key;
    } offers[] = {
        {"RSA only", {"-tls1_2", "-sigalgs", "RSA-PSS+SHA256:RSA+SHA256"}, "Server public key is 3072 bit"},
        {"ECDSA only", {"-tls1_2", "-sigalgs", "ECDSA+SHA256"}, "Server public key is 256 bit"},
        {"TLS 1.3 with RSA only",
         {"-tls1_3", "-sigalgs", "rsa_pss_rsae_sha256"},
         "Server public key is 3072 bit"},
    };
    for (const auto& offer : offers) {
        std::vector<std::string> argv = {"openssl",
                                         "s_client",
                                         "-connect",
                                         "127.0.0.1:" + std::to_string(port),
                                         "-starttls",
                                         "ftp",
                                         "-showcerts",
                                         "-CAfile",
                                         (card() / "ROOT.PEM").string(),
                                         "-verify_return_error",
                                         "-verify_ip",
                                         "127.0.0.1"};
        argv.insert(argv.end(), offer.options.begin(), offer.options.end());
        const auto run = run_process(argv);  // its input is empty: it ends after the handshake
        ASSERT_EQ(run.exit_code, 0) << offer.offer << ":\n" << run.output;
        EXPECT_NE(run.output.find("Verify return code: 0 (ok)"), std::string::npos)
            << offer.offer << run.output;
        EXPECT_NE(run.output.find(offer.key), std::string::npos) << offer.offer << run.output;
        // The certificates sent, in order.
        std::vector<std::string> chain;
        for (std::size_t at = 0;
             (at = run.output.find("-----BEGIN CERTIFICATE-----", at)) != std::string::npos;) {
            const std::size_t end = run.output.find("-----END CERTIFICATE-----", at);
            ASSERT_NE(end, std::string::npos);
            chain.push_back(run.output.substr(at, end - at + 26));
            at = end;
        }
        ASSERT_EQ(chain.size(), 2u) << offer.offer << run.output;
        EXPECT_EQ(chain[1], read_file(card() / "ROOT.PEM")) << offer.offer;
        write_file(dir / "sent-root.pem", chain[1]);
        const auto der = run_process({"openssl", "x509", "-in", (dir / "sent-root.pem").string(), "-outform",
                                      "DER", "-out", (dir / "sent-root.der").string()});
        ASSERT_EQ(der.exit_code, 0) << der.output;
        EXPECT_EQ(read_file(dir / "sent-root.der"), read_file(card() / "ROOT.CER")) << offer.offer;
    }
    ok("stop_server");
}

// The folder must be there, and be a folder of its own: a link to one is
// refused, as is a file or a name that does not exist; nothing is written.
TEST_F(FtpsRoot, SavingRefusesAFolderThatIsMissingOrALink) {
    start_host();
    write_file(dir / "a-file", "x");
    const struct {
        const char* situation;
        fs::path folder;
        std::string refusal;
        bool links;  // needs a symbolic link, which Wine cannot show as one
    } cases[] = {
        {"a missing folder", dir / "no-card", "保存先のフォルダがありません: ", false},
        {"a file", dir / "a-file", "保存先のフォルダがありません: ", false},
        {"a link to a folder", dir / "card-link",
         "リンクのフォルダには保存できません。リンク先のフォルダを選んでください: ", true},
    };
    fs::create_directory_symlink(card(), dir / "card-link");
    for (const auto& c : cases) {
        if (c.links && host_is_windows()) continue;
        EXPECT_EQ(error("save_root_certificate", {{"folder", host_path(c.folder)}}),
                  c.refusal + host_path(c.folder))
            << c.situation;
    }
    EXPECT_TRUE(fs::is_empty(card()));
    EXPECT_FALSE(fs::exists(dir / "no-card"));
    EXPECT_EQ(error("save_root_certificate"), "command save_root_certificate: missing argument \"folder\"");
}

// Renewal makes a new root: a client that trusts the root saved before is
// refused, and trusts the service again once it has the new one.
TEST_F(FtpsRoot, RenewingMakesANewRootThatCamerasMustImportAgain) {
    start_host();
    const std::string before = ok("save_root_certificate", {{"folder", host_path(card())}})["fingerprint"];
    const std::string renewed = ok("renew_certificate")["fingerprint"];
    EXPECT_NE(renewed, before);
    EXPECT_EQ(ok("get_status")["certificate_fingerprint"], renewed);
    ok("start_server");
    const auto& upload = kClients[0];
    auto old_root = run_process(upload.argv("127.0.0.1", std::to_string(port), card(), dir.path()));
    EXPECT_EQ(old_root.exit_code, 60) << "curl: the peer's certificate cannot be verified\n"
                                      << old_root.output;
    EXPECT_EQ(ok("save_root_certificate", {{"folder", host_path(card())}})["fingerprint"], renewed);
    auto new_root = run_process(upload.argv("127.0.0.1", std::to_string(port), card(), dir.path()));
    EXPECT_EQ(new_root.exit_code, 0) << new_root.output;
    ok("stop_server");
}

// A data folder of an earlier version, with its self-signed certificate and
// key (made here as that version made them): the page shows no fingerprint
// until the next start, which makes a root, removes the old files and
// serves certificates the root signed.
TEST_F(FtpsRoot, AnEarlierVersionsCertificateGivesWayToARootAtTheNextStart) {
    fs::create_directories(data());
    const auto made = run_process({"openssl",
                                   "req",
                                   "-x509",
                                   "-newkey",
                                   "ec",
                                   "-pkeyopt",
                                   "ec_paramgen_curve:P-256",
                                   "-nodes",
                                   "-keyout",
                                   (data() / "ftps-key.pem").string(),
                                   "-out",
                                   (data() / "ftps-certificate.pem").string(),
                                   "-days",
                                   "1827",
                                   "-subj",
                                   "/CN=studio",
                                   "-addext",
                                   "subjectAltName=DNS:studio,DNS:localhost,IP:127.0.0.1",
                                   "-addext",
                                   "basicConstraints=critical,CA:FALSE"});
    ASSERT_EQ(made.exit_code, 0) << made.output;
    const std::string legacy = openssl_fingerprint(data() / "ftps-certificate.pem");
    start_host();
    EXPECT_TRUE(ok("get_status")["certificate_fingerprint"].is_null());
    ok("start_server");
    const std::string now = ok("get_status")["certificate_fingerprint"];
    EXPECT_NE(now, legacy);
    EXPECT_FALSE(fs::exists(data() / "ftps-key.pem"));
    EXPECT_FALSE(fs::exists(data() / "ftps-certificate.pem"));
    EXPECT_EQ(ok("save_root_certificate", {{"folder", host_path(card())}})["fingerprint"], now);
    const auto text = run_process(
        {"openssl", "x509", "-in", (card() / "ROOT.PEM").string(), "-noout", "-ext", "basicConstraints"});
    EXPECT_NE(text.output.find("CA:TRUE"), std::string::npos) << text.output;
    auto upload = run_process(kClients[0].argv("127.0.0.1", std::to_string(port), card(), dir.path()));
    EXPECT_EQ(upload.exit_code, 0) << upload.output;
    ok("stop_server");
}
