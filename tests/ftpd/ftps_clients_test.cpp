// FTPS (explicit TLS) with real clients: curl, lftp and Python's ftplib
// against the engine on 127.0.0.1, with certificates as the program has them:
// a root of the test's own and an RSA and an ECDSA server certificate it
// signed, each sent with the root.
#include <algorithm>

#include "ftp_test_support.hpp"
#include "tls/tls.hpp"

using namespace ftptest;
using ftpd::EventKind;
using ftpd::PeerProblemKind;
using ftpd::TlsMode;
namespace tls = norvelle::tls;

namespace {

std::string port_of(const Engine& e) {
    return std::to_string(e.port());
}

ProcessResult python(const TempDir& tmp, const std::string& script, const Engine& e) {
    const auto file = tmp.path() / "client.py";
    write_file(file, script);
    return run_command("/usr/bin/python3 " + file.string() + " " + port_of(e) + " 2>&1");
}

std::string lftp(const Engine& e, bool passive, const std::string& commands) {
    return std::string("lftp -c \"set ftp:ssl-force true; set ftp:ssl-protect-data true; ") +
           "set ssl:verify-certificate no; set ftp:passive-mode " + (passive ? "on" : "off") +
           "; set net:max-retries 1; set net:timeout 10; open -u cam,pw ftp://127.0.0.1:" + port_of(e) +
           "; " + commands + "\" 2>&1";
}

// The start of a Python script: ftplib's FTP_TLS logged in, with PROT P, as `f`.
constexpr const char* kFtplibTlsLogin = R"(
import ftplib, socket, ssl, sys, time
ctx = ssl.create_default_context()
ctx.check_hostname = False
ctx.verify_mode = ssl.CERT_NONE
f = ftplib.FTP_TLS(context=ctx, timeout=10)
f.connect("127.0.0.1", int(sys.argv[1]))
f.login("cam", "pw")
f.prot_p()
)";

// ftplib's FTP_TLS with PROT P, in passive or active mode, and a store.
std::string ftplib_upload(bool passive, const std::string& local, const std::string& name) {
    return std::string(kFtplibTlsLogin) + R"(f.set_pasv()" + std::string(passive ? "True" : "False") + R"()
with open(")" +
           local + R"(", "rb") as fh:
    print(f.storbinary("STOR )" +
           name + R"(", fh))
f.quit()
)";
}

// ftplib's control connection with a data connection of the script's own: its
// TLS records go out in 700-byte pieces with pauses between them, so records
// straddle TCP segments and the socket falls silent inside a record, which a
// server reading ahead must wait out on the socket, not on what it holds.
std::string ftplib_trickle(const std::string& local, const std::string& name) {
    return std::string(kFtplibTlsLogin) + R"(raw = socket.create_connection(f.makepasv(), timeout=10)
f.putcmd("STOR )" +
           name + R"(")
reply = f.getresp()
if not reply.startswith("1"):
    sys.exit(reply)
incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
tls = ctx.wrap_bio(incoming, outgoing)
def flush():
    data = outgoing.read()
    for i in range(0, len(data), 700):
        raw.sendall(data[i:i + 700])
        time.sleep(0.002)
while True:
    try:
        tls.do_handshake()
        break
    except ssl.SSLWantReadError:
        flush()
        chunk = raw.recv(65536)
        if not chunk:
            sys.exit("the server closed during the handshake")
        incoming.write(chunk)
flush()
body = open(")" +
           local + R"(", "rb").read()
for i in range(0, len(body), 16384):
    tls.write(body[i:i + 16384])
    flush()
try:
    tls.unwrap()
except ssl.SSLWantReadError:
    pass
flush()
raw.close()
print(f.voidresp())
f.quit()
)";
}

}  // namespace

// Where FTPS is required, a client that left out TLS on the control or the
// data connection is refused, so each upload that arrives was protected
// throughout. Debian 12's curl 7.88 cannot do active FTPS (it opens the data
// connection without TLS), so active mode is lftp's and ftplib's.
TEST(FtpsClients, EachClientUploadsOverTlsInPassiveAndActiveMode) {
    Engine engine(with_tls(TlsMode::Required), "cam", "pw");
    TempDir tmp;
    const std::string body = random_bytes(2 * 1024 * 1024 + 5);
    const auto local = (tmp.path() / "in.jpg").string();
    write_file(local, body);
    // A file that curl has handed to its system whole before the server has
    // read much of it: a data connection that sent curl anything it never
    // reads (a session ticket) is reset when curl closes it, and the end of
    // the file is lost.
    const std::string small = random_bytes(200'000, 11);
    const auto local_small = (tmp.path() / "small.jpg").string();
    write_file(local_small, small);
    struct Case {
        const char* name;
        std::string command;  // empty: a Python script
        std::string script;
        const std::string* content = nullptr;  // the big file when none
    };
    const std::string url = "ftp://cam:pw@127.0.0.1:" + port_of(engine) + "/";
    const Case cases[] = {
        {"curl_passive.jpg", "curl -sS --ssl-reqd -k -T " + local + " " + url + "curl_passive.jpg 2>&1", ""},
        {"curl_small.jpg", "curl -sS --ssl-reqd -k -T " + local_small + " " + url + "curl_small.jpg 2>&1", "",
         &small},
        {"lftp_passive.jpg", lftp(engine, true, "put " + local + " -o lftp_passive.jpg"), ""},
        {"lftp_active.jpg", lftp(engine, false, "put " + local + " -o lftp_active.jpg"), ""},
        {"ftplib_passive.jpg", "", ftplib_upload(true, local, "ftplib_passive.jpg")},
        {"ftplib_active.jpg", "", ftplib_upload(false, local, "ftplib_active.jpg")},
        {"trickle.jpg", "", ftplib_trickle(local_small, "trickle.jpg"), &small},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto r = c.command.empty() ? python(tmp, c.script, engine) : run_command(c.command);
        ASSERT_EQ(r.status, 0) << r.out;
        const std::string& sent = c.content ? *c.content : body;
        const std::string stored = read_file(engine.root() / c.name);
        EXPECT_EQ(stored.size(), sent.size());
        EXPECT_TRUE(stored == sent);
    }
    EXPECT_EQ(engine.listener().paths(EventKind::UploadCompleted).size(), std::size(cases));

    // Downloads and listings go out protected too.
    const auto got = run_command("curl -sS --ssl-reqd -k " + url + "curl_passive.jpg -o " +
                                 (tmp.path() / "back.jpg").string() + " && curl -sS --ssl-reqd -k -l " + url);
    ASSERT_EQ(got.status, 0) << got.out;
    EXPECT_TRUE(read_file(tmp.path() / "back.jpg") == body);
    EXPECT_NE(got.out.find("ftplib_active.jpg"), std::string::npos) << got.out;
}

// Plain FTP where FTPS is allowed, required or off: what a camera set to
// plain FTP or to FTPS meets, and what FEAT tells it.
TEST(FtpsClients, PlainAndProtectedSessionsFollowTheMode) {
    struct Case {
        TlsMode mode;
        bool plain_upload_works;
        bool tls_upload_works;
        bool feat_lists_tls;
        std::vector<PeerProblemKind> problems;
    };
    const Case cases[] = {
        {TlsMode::Off, true, false, false, {PeerProblemKind::TlsRequested}},
        {TlsMode::Allowed, true, true, true, {}},
        {TlsMode::Required, false, true, true, {PeerProblemKind::TlsRequired}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.mode));
        Engine engine(with_tls(c.mode), "cam", "pw");
        TempDir tmp;
        write_file(tmp.path() / "in.jpg", "picture");
        const std::string url = "ftp://cam:pw@127.0.0.1:" + port_of(engine) + "/";
        const auto plain =
            run_command("curl -sS -T " + (tmp.path() / "in.jpg").string() + " " + url + "plain.jpg 2>&1");
        EXPECT_EQ(plain.status == 0, c.plain_upload_works) << plain.out;
        EXPECT_EQ(fs::exists(engine.root() / "plain.jpg"), c.plain_upload_works);
        if (!c.plain_upload_works) EXPECT_NE(plain.out.find("530"), std::string::npos) << plain.out;
        const auto protected_upload = run_command(
            "curl -sS --ssl-reqd -k -T " + (tmp.path() / "in.jpg").string() + " " + url + "tls.jpg 2>&1");
        EXPECT_EQ(protected_upload.status == 0, c.tls_upload_works) << protected_upload.out;
        // A refused AUTH is told when its connection ends.
        ASSERT_TRUE(engine.wait_for_connections(0));

        RawClient raw(engine.port());
        ASSERT_EQ(raw.read_reply().code, 220);
        const Reply feat = raw.command("FEAT");
        EXPECT_EQ(feat.text.find(" AUTH TLS") != std::string::npos, c.feat_lists_tls) << feat.text;
        EXPECT_EQ(feat.text.find(" PBSZ") != std::string::npos, c.feat_lists_tls) << feat.text;
        EXPECT_EQ(feat.text.find(" PROT") != std::string::npos, c.feat_lists_tls) << feat.text;
        auto seen = engine.listener().problems_seen();
        seen.erase(std::unique(seen.begin(), seen.end()), seen.end());
        EXPECT_EQ(seen, c.problems);
    }
}

// Where FTPS is off, many clients ask for TLS first and go on in plain FTP
// when it is refused (curl with --ssl, lftp as it comes): their uploads
// arrive, and they are no camera problem. A client that gives up without
// trying to log in is set to FTPS: that is one. The raw connection sends the
// orders no client program does.
TEST(FtpsClients, ARefusedAuthIsAProblemOnlyForAClientThatThenGivesUp) {
    struct Case {
        const char* name;
        std::string command;           // a client program; when empty, the raw lines
        std::vector<std::string> raw;  // sent in turn, each reply awaited; then the connection closes
        bool uploaded;
        std::vector<PeerProblemKind> problems;
    };
    TempDir tmp;
    const auto local = (tmp.path() / "in.jpg").string();
    write_file(local, "picture");
    const std::string lftp_plain =
        "lftp -c 'set net:max-retries 1; set net:timeout 10; open -u cam,pw ftp://127.0.0.1:{port}; put " +
        local + " -o up.jpg'";
    const Case cases[] = {
        {"curl --ssl", "curl -sS --ssl -T " + local + " ftp://cam:pw@127.0.0.1:{port}/up.jpg", {}, true, {}},
        {"lftp", lftp_plain, {}, true, {}},
        {"curl --ssl-reqd",
         "curl -sS --ssl-reqd -T " + local + " ftp://cam:pw@127.0.0.1:{port}/up.jpg",
         {},
         false,
         {PeerProblemKind::TlsRequested}},
        {"AUTH, QUIT", "", {"AUTH TLS", "QUIT"}, false, {PeerProblemKind::TlsRequested}},
        {"AUTH twice, gone", "", {"AUTH TLS", "AUTH SSL"}, false, {PeerProblemKind::TlsRequested}},
        {"AUTH, a wrong password",
         "",
         {"AUTH TLS", "USER cam", "PASS nope", "QUIT"},
         false,
         {PeerProblemKind::LoginRefused}},
        {"logged in, then AUTH", "", {"USER cam", "PASS pw", "AUTH TLS", "QUIT"}, false, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Engine engine(with_tls(TlsMode::Off), "cam", "pw");
        if (!c.command.empty()) {
            std::string command = c.command;
            command.replace(command.find("{port}"), 6, port_of(engine));
            const auto r = run_command(command);
            EXPECT_EQ(r.status == 0, c.uploaded) << r.out;
        } else {
            RawClient raw(engine.port());
            ASSERT_EQ(raw.read_reply().code, 220);
            for (const auto& line : c.raw) EXPECT_NE(raw.command(line).code, 0) << line;
        }
        EXPECT_EQ(fs::exists(engine.root() / "up.jpg"), c.uploaded);
        ASSERT_TRUE(engine.wait_for_connections(0));
        EXPECT_EQ(engine.listener().problems_seen(), c.problems);
    }
}

// After AUTH TLS, a handshake that fails or stalls gets no reply at all: one
// in TLS would wait in the half-made session, and one in plain text would be
// taken for handshake bytes. The connection closes at once, at the handshake
// limit or the login limit, whichever comes first, or with the server's stop.
TEST(FtpsClients, AFailedOrStalledHandshakeEndsTheConnectionWithNoReply) {
    // A record header announcing 200 bytes of ClientHello, and the first few of them.
    const std::string half_hello("\x16\x03\x01\x00\xc8\x01\x00\x00\xc4\x03\x03", 11);
    struct Case {
        const char* name;
        std::string sent;  // after the 234
        std::chrono::milliseconds handshake_limit, login_limit;
        bool stop = false;  // the server stops meanwhile
    };
    const Case cases[] = {
        {"sends nothing", "", 1s, 60s},
        {"sends half a ClientHello", half_hello, 1s, 60s},
        {"is stalled at the login limit", half_hello, 60s, 1s},
        {"sends plain text", "USER cam\r\n", 60s, 60s},
        {"is stalled when the server stops", half_hello, 60s, 60s, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto options = with_tls(TlsMode::Allowed);
        options.data_connection_wait = c.handshake_limit;
        options.login_timeout = c.login_limit;
        options.idle_timeout = 60s;
        Engine engine(options, "cam", "pw");
        RawClient client(engine.port());
        ASSERT_EQ(client.read_reply().code, 220);
        ASSERT_EQ(client.command("AUTH TLS").code, 234);
        ASSERT_TRUE(client.send_raw(c.sent));
        if (c.stop) EXPECT_LT(engine.stop(), 5s);
        // Until the engine closes; the client's socket gives up after 10 s.
        std::string got;
        bool closed = false;
        for (char buf[4096];;) {
            const ssize_t n = ::recv(client.fd(), buf, sizeof buf, 0);
            if (n <= 0) {
                closed = n == 0;
                break;
            }
            got.append(buf, static_cast<std::size_t>(n));
        }
        EXPECT_TRUE(closed);
        // At most a TLS alert record, never a reply.
        EXPECT_TRUE(got.empty() || got[0] == '\x15') << got;
        EXPECT_EQ(got.find("421"), std::string::npos) << got;
        EXPECT_TRUE(engine.wait_for_connections(0));
    }
}

// The login limit holds once the handshake is done too: its 421 goes over TLS.
TEST(FtpsClients, AProtectedSessionNotLoggedInGetsTheLoginLimitsReplyOverTls) {
    auto options = with_tls(TlsMode::Allowed);
    options.login_timeout = 1s;
    Engine engine(options, "cam", "pw");
    RawClient client(engine.port());
    ASSERT_EQ(client.read_reply().code, 220);
    ASSERT_TRUE(client.start_tls());
    const Reply r = client.read_reply();
    EXPECT_EQ(r.text.rfind("421 Login time limit reached", 0), 0u) << r.text;
    EXPECT_EQ(client.read_reply().code, 0);
    EXPECT_TRUE(engine.wait_for_connections(0));
}

// The commands around TLS in every state a client can send them in, and a
// data connection that resumes another session's TLS. Python's ssl module
// resumes a session of our choosing, which no client program offers.
TEST(FtpsClients, CommandOrderAndDataConnectionSessionsAreChecked) {
    Engine engine(with_tls(TlsMode::Allowed), "cam", "pw");
    TempDir tmp;
    const auto r = python(tmp, R"(
import ftplib, ssl, sys
port = int(sys.argv[1])
ctx = ssl.create_default_context()
ctx.check_hostname = False
ctx.verify_mode = ssl.CERT_NONE

def code(f, line):
    try:
        return f.sendcmd(line)[:3]
    except ftplib.Error as e:
        return str(e)[:3]

class Resuming(ftplib.FTP_TLS):
    # Data connections resume data_session when set, else the control connection's.
    data_session = None
    def ntransfercmd(self, cmd, rest=None):
        conn, size = ftplib.FTP.ntransfercmd(self, cmd, rest)
        if self._prot_p:
            session = self.data_session or self.sock.session
            conn = self.context.wrap_socket(conn, server_hostname=self.host, session=session)
            print("resumed", conn.session_reused)
        return conn, size

f = Resuming(context=ctx, timeout=10)
f.connect("127.0.0.1", port)
print("before AUTH", code(f, "PBSZ 0"), code(f, "PROT P"), code(f, "CCC"), code(f, "AUTH KERBEROS"))
f.sendcmd("USER cam")
f.sendcmd("PASS pw")
print("logged in", code(f, "PWD"))
print("AUTH", f.auth()[:3])
print("after AUTH", code(f, "PWD"), code(f, "AUTH TLS"), code(f, "PBSZ x"), code(f, "PROT S"), code(f, "PROT Q"), code(f, "CCC"))
f.login("cam", "pw")
print("PROT", f.prot_p()[:3])
print("own", f.nlst())
other = Resuming(context=ctx, timeout=10)
other.connect("127.0.0.1", port)
other.login("cam", "pw")
other.prot_p()
other.voidcmd("NOOP")
f.data_session = other.sock.session
try:
    print("foreign", f.nlst())
except ftplib.Error as e:
    print("foreign refused", str(e)[:3])
f.data_session = None
print("own again", f.nlst())
)",
                          engine);
    ASSERT_EQ(r.status, 0) << r.out;
    const char* expected[] = {
        // Before TLS: PBSZ and PROT out of order, nothing to clear, an unknown mechanism.
        "before AUTH 503 503 533 504",
        "logged in 257",
        "AUTH 234",
        // AUTH logs the client out; a second AUTH, a malformed PBSZ, PROT S/E and
        // unknown levels, and CCC are refused.
        "after AUTH 530 503 501 536 504 534",
        "PROT 200",
        "resumed True\nown []",
        "resumed True\nforeign refused 425",
        "resumed True\nown again []",
    };
    for (const char* line : expected) EXPECT_NE(r.out.find(line), std::string::npos) << line << "\n" << r.out;
}

// With resumption required, a client that resumes (curl, lftp) transfers and
// one that never does (Python's ftplib) is refused.
TEST(FtpsClients, RequiredResumptionTurnsAwayClientsThatDoNotResume) {
    Engine engine(with_tls(TlsMode::Required, /*require_reuse=*/true), "cam", "pw");
    TempDir tmp;
    const auto local = (tmp.path() / "in.jpg").string();
    write_file(local, "picture");
    const std::string url = "ftp://cam:pw@127.0.0.1:" + port_of(engine) + "/";
    const auto curl = run_command("curl -sS --ssl-reqd -k -T " + local + " " + url + "curl.jpg 2>&1");
    EXPECT_EQ(curl.status, 0) << curl.out;
    const auto lftp_run = run_command(lftp(engine, true, "put " + local + " -o lftp.jpg"));
    EXPECT_EQ(lftp_run.status, 0) << lftp_run.out;
    const auto ftplib_run = python(tmp, ftplib_upload(true, local, "ftplib.jpg"), engine);
    // Where ftplib notices depends on timing (425, or its close of a data
    // connection the server already dropped); that it fails is the point.
    EXPECT_NE(ftplib_run.status, 0) << ftplib_run.out;
    EXPECT_TRUE(fs::exists(engine.root() / "curl.jpg"));
    EXPECT_TRUE(fs::exists(engine.root() / "lftp.jpg"));
    EXPECT_FALSE(fs::exists(engine.root() / "ftplib.jpg") && fs::file_size(engine.root() / "ftplib.jpg") > 0);
}

// ftplib's FTP_TLS sends ABOR inside the TLS stream. In passive and active
// mode, the upload so cut is not reported and its part stays; the next try
// replaces it and is the upload reported.
TEST(FtpsClients, FtplibAbortCutsAnUploadOffInBothDataModes) {
    Engine engine(with_tls(TlsMode::Required), "cam", "pw");
    TempDir tmp;
    const std::string whole = random_bytes(300'000, 10);
    write_file(tmp.path() / "whole.jpg", whole);
    const auto r = python(tmp,
                          std::string(R"(
import ftplib, os, ssl, sys, time
port = int(sys.argv[1])
root, whole = ")") + engine.root().string() +
                              R"(", ")" + (tmp.path() / "whole.jpg").string() + R"("
ctx = ssl.create_default_context()
ctx.check_hostname = False
ctx.verify_mode = ssl.CERT_NONE

def holds(name, size):
    # The server's own count of the bytes it took, asked over the control
    # connection while the upload goes on (each STAT is answered at once).
    wanted = "%d bytes so far" % size
    for _ in range(100000):
        if wanted in f.sendcmd("STAT"):
            return True
    return False

for passive in (True, False):
    name = "passive.jpg" if passive else "active.jpg"
    f = ftplib.FTP_TLS(context=ctx, timeout=10)
    f.connect("127.0.0.1", port)
    f.login("cam", "pw")
    f.prot_p()
    f.set_pasv(passive)
    f.voidcmd("TYPE I")
    conn = f.transfercmd("STOR " + name)
    conn.sendall(b"x" * 100000)
    print(name, "held", holds(name, 100000))
    print(name, "abort", f.abort())
    print(name, "then", f.getresp())
    conn.close()
    with open(whole, "rb") as fh:
        print(name, "again", f.storbinary("STOR " + name, fh))
    f.quit()
)",
                          engine);
    ASSERT_EQ(r.status, 0) << r.out;
    for (const std::string name : {"passive.jpg", "active.jpg"}) {
        for (const std::string& line : {name + " held True", name + " abort 426 ", name + " then 226 ",
                                        name + " again 226 Transfer complete"})
            EXPECT_NE(r.out.find(line), std::string::npos) << line << "\n" << r.out;
        EXPECT_TRUE(read_file(engine.root() / name) == whole) << name;
    }
    EXPECT_EQ(engine.listener().paths(EventKind::UploadCompleted),
              (std::vector<std::string>{"/passive.jpg", "/active.jpg"}));
}
