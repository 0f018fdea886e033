// Real FTP clients against the engine over its own FilesystemStorage: curl, lftp and
// Python's ftplib, each started by the test on 127.0.0.1.
#include <map>

#include "ftp_test_support.hpp"

using namespace ftptest;
using ftpd::EventKind;

namespace {

std::string auth_url(const Engine& e) {
    return "ftp://cam:pw@127.0.0.1:" + std::to_string(e.port());
}

// Every regular file below root, relative path -> content.
std::map<std::string, std::string> tree(const fs::path& root) {
    std::map<std::string, std::string> out;
    for (auto& e : fs::recursive_directory_iterator(root))
        if (e.is_regular_file()) out[fs::relative(e.path(), root).string()] = read_file(e.path());
    return out;
}

ProcessResult python(const TempDir& tmp, const std::string& script, const Engine& e) {
    const auto file = tmp.path() / "client.py";
    write_file(file, script);
    return run_command("/usr/bin/python3 " + file.string() + " " + std::to_string(e.port()));
}

}  // namespace

TEST(FtpdCurl, UploadsCreatesFoldersListsRunsQuotedCommandsAndDownloads) {
    Engine engine(Engine::defaults(), "cam", "pw");
    TempDir tmp;
    const std::string body = random_bytes(3 * 1024 * 1024 + 17);
    write_file(tmp.path() / "in.jpg", body);
    const std::string url = auth_url(engine);

    auto up = run_command("curl -sS -T " + (tmp.path() / "in.jpg").string() + " --ftp-create-dirs " + url +
                          "/DCIM/100CANON/IMG_0001.JPG");
    ASSERT_EQ(up.status, 0) << up.out;
    EXPECT_EQ(read_file(engine.root() / "DCIM/100CANON/IMG_0001.JPG"), body);
    EXPECT_EQ(engine.listener().paths(EventKind::UploadCompleted),
              std::vector<std::string>{"/DCIM/100CANON/IMG_0001.JPG"});

    // Active mode too: curl opens the port, the engine connects back.
    auto active = run_command("curl -sS -P 127.0.0.1 -T " + (tmp.path() / "in.jpg").string() + " " + url +
                              "/DCIM/active.jpg");
    ASSERT_EQ(active.status, 0) << active.out;
    EXPECT_EQ(fs::file_size(engine.root() / "DCIM/active.jpg"), body.size());

    auto list = run_command("curl -sS " + url + "/DCIM/100CANON/");
    ASSERT_EQ(list.status, 0) << list.out;
    EXPECT_NE(list.out.find(std::to_string(body.size()) + " "), std::string::npos) << list.out;
    EXPECT_NE(list.out.find("IMG_0001.JPG"), std::string::npos) << list.out;
    auto names = run_command("curl -sS --list-only " + url + "/DCIM/");
    EXPECT_EQ(names.out, "100CANON\nactive.jpg\n") << names.out;  // curl drops the CR

    auto quoted = run_command(
        "curl -sS -Q 'MKD /moved' -Q 'RNFR /DCIM/active.jpg' -Q 'RNTO /moved/a.jpg' -Q 'DELE "
        "/moved/a.jpg' -Q 'RMD /moved' " +
        url + "/ -o /dev/null");
    ASSERT_EQ(quoted.status, 0) << quoted.out;
    EXPECT_FALSE(fs::exists(engine.root() / "moved"));
    EXPECT_EQ(engine.listener().paths(EventKind::RenameCompleted), std::vector<std::string>{"/moved/a.jpg"});
    auto refused = run_command("curl -sS -Q 'DELE /nothing' " + url + "/ -o /dev/null");
    EXPECT_NE(refused.status, 0);

    auto down =
        run_command("curl -sS " + url + "/DCIM/100CANON/IMG_0001.JPG -o " + (tmp.path() / "out").string());
    ASSERT_EQ(down.status, 0) << down.out;
    EXPECT_EQ(read_file(tmp.path() / "out"), body);

    auto wrong = run_command("curl -sS ftp://cam:nope@127.0.0.1:" + std::to_string(engine.port()) + "/");
    EXPECT_EQ(wrong.status, 67) << wrong.out;  // login denied
}

TEST(FtpdLftp, MirrorsAFolderTreeUpWithParallelTransfers) {
    Engine engine(Engine::defaults(), "cam", "pw");
    TempDir tmp;
    const auto src = tmp.path() / "card";
    for (int d = 0; d < 3; ++d)
        for (int f = 0; f < 6; ++f)
            write_file(
                src / ("DCIM/10" + std::to_string(d) + "CANON") / ("IMG_" + std::to_string(f) + ".CR3"),
                random_bytes(50'000 + 70'000 * f, d * 10 + f));
    write_file(src / "MISC/notes.txt", "hello");
    fs::create_directories(src / "EMPTY");

    auto r =
        run_command("lftp -c 'set ftp:ssl-allow no; set net:max-retries 1; set net:timeout 10; open -p " +
                    std::to_string(engine.port()) + " -u cam,pw 127.0.0.1; mirror -R --parallel=4 " +
                    src.string() + " /card'");
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(tree(engine.root() / "card"), tree(src));
    EXPECT_TRUE(fs::is_directory(engine.root() / "card/EMPTY"));
    EXPECT_EQ(engine.listener().paths(EventKind::UploadCompleted).size(), 19u);

    // And back down again, in parallel, through listings of the engine.
    auto back = run_command(
        "lftp -c 'set ftp:ssl-allow no; set net:max-retries 1; open -p " + std::to_string(engine.port()) +
        " -u cam,pw 127.0.0.1; mirror --parallel=4 /card " + (tmp.path() / "back").string() + "'");
    ASSERT_EQ(back.status, 0) << back.out;
    EXPECT_EQ(tree(tmp.path() / "back"), tree(src));
}

TEST(FtpdFtplib, StoresListsSizesRenamesLikeACamera) {
    Engine engine(Engine::defaults(), "cam", "pw");
    TempDir tmp;
    auto r = python(tmp, R"(
import ftplib, io, sys
port = int(sys.argv[1])

# The camera's sequence, command by command.
f = ftplib.FTP()
print(f.connect("127.0.0.1", port, timeout=10))
print(f.sendcmd("USER cam"))
print(f.sendcmd("PASS pw"))
print(f.sendcmd("TYPE I"))
f.set_pasv(True)
print(f.sendcmd("CWD /"))
print(f.mkd("DCIM"))
print(f.cwd("DCIM"))
data = bytes(range(256)) * 4096
print(f.storbinary("STOR IMG_0001.CR3", io.BytesIO(data)))
print("size", f.size("IMG_0001.CR3"))
print(f.rename("IMG_0001.CR3", "IMG_0001_renamed.CR3"))
facts = dict(f.mlsd("/DCIM"))
print("mlsd", sorted(facts), facts["IMG_0001_renamed.CR3"]["type"], facts["IMG_0001_renamed.CR3"]["size"])
out = io.BytesIO()
f.retrbinary("RETR IMG_0001_renamed.CR3", out.write)
print("same", out.getvalue() == data)
try:
    f.size("missing.CR3")
except ftplib.error_perm as e:
    print("missing", str(e)[:3])
f.quit()

try:
    g = ftplib.FTP()
    g.connect("127.0.0.1", port, timeout=10)
    g.login("Cam", "pw")
except ftplib.error_perm as e:
    print("refused", e)
)",
                    engine);
    ASSERT_EQ(r.status, 0) << r.out;
    const std::string expected_lines[] = {
        "220 Norvelle FTP Server Ready",
        "331 Password required",
        "230 Login successful",
        "200 Type set to I",
        "/DCIM",
        "226 Transfer complete",
        "size 1048576",
        "250 Rename successful",
        "mlsd ['IMG_0001_renamed.CR3'] file 1048576",
        "same True",
        "missing 550",
        "refused 530 Authentication failed",
    };
    for (const auto& l : expected_lines) EXPECT_NE(r.out.find(l), std::string::npos) << l << "\n" << r.out;
    EXPECT_EQ(engine.listener().paths(EventKind::UploadCompleted),
              std::vector<std::string>{"/DCIM/IMG_0001.CR3"});
    EXPECT_EQ(engine.listener().paths(EventKind::RenameCompleted),
              std::vector<std::string>{"/DCIM/IMG_0001_renamed.CR3"});
}

// A camera retries a wrong password on its own, ten times in ten seconds,
// until the photographer puts it right: then it must get in at once.
// A guesser's different passwords lock its address out, the right one too.
// Each try is a new connection of Python's ftplib, as a camera's retry is.
TEST(FtpdFtplib, ACameraRetryingItsWrongPasswordGetsInOnceItIsPutRightAGuesserDoesNot) {
    struct Case {
        const char* name;
        std::vector<std::string> wrong;  // tried in this order, then "pw"
        int refused_530;                 // answers 530 Authentication failed
        int turned_away_421;             // connections turned away at the greeting
        const char* last;                // what the right password gets
    };
    constexpr int kRefusing = static_cast<int>(ftpd::limits::kDefaultAddressLoginFailures);
    const Case cases[] = {
        {"camera", std::vector<std::string>(15, "old-password"), 15, 0, "230"},
        {"guesser",
         [] {
             std::vector<std::string> v;
             for (int i = 0; i < 15; ++i) v.push_back("guess-" + std::to_string(i));
             return v;
         }(),
         kRefusing, 15 - kRefusing, "421"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto options = Engine::defaults();
        options.failed_login_delay = 20ms;  // the answers still come a gap apart
        Engine engine(options, "cam", "pw");
        TempDir tmp;
        std::string passwords;
        for (const auto& w : c.wrong) passwords += " " + w;
        write_file(tmp.path() / "client.py", R"(
import ftplib, sys
port = int(sys.argv[1])
for password in sys.argv[2:] + ["pw"]:
    f = ftplib.FTP()
    try:
        f.connect("127.0.0.1", port, timeout=10)
        f.login("cam", password)
        print(password, "230")
        f.quit()
    except ftplib.error_temp as e:
        print(password, str(e)[:3])
    except ftplib.error_perm as e:
        print(password, str(e)[:3])
    f.close()
)");
        const auto r = run_command("/usr/bin/python3 " + (tmp.path() / "client.py").string() + " " +
                                   std::to_string(engine.port()) + passwords);
        ASSERT_EQ(r.status, 0) << r.out;
        int refused = 0, turned_away = 0;
        std::string last;
        std::istringstream lines(r.out);
        for (std::string password, code; lines >> password >> code;) {
            if (password == "pw") {
                last = code;
            } else {
                refused += code == "530";
                turned_away += code == "421";
            }
        }
        EXPECT_EQ(refused, c.refused_530) << r.out;
        EXPECT_EQ(turned_away, c.turned_away_421) << r.out;
        EXPECT_EQ(last, c.last) << r.out;
    }
}

// ftplib's abort(): ABOR whose end of line goes as urgent data, alone or
// after the Telnet interrupt and Synch (the DM urgent too), in passive and
// active mode. The upload so cut is not reported and its part stays; the
// next try replaces it and is the upload reported.
TEST(FtpdFtplib, AbortCutsAnUploadOffInBothDataModes) {
    Engine engine(Engine::defaults(), "cam", "pw");
    TempDir tmp;
    const std::string whole = random_bytes(300'000, 9);
    write_file(tmp.path() / "whole.jpg", whole);
    auto r = python(tmp,
                    R"(
import ftplib, os, socket, sys, time
port = int(sys.argv[1])
root, whole = ")" + engine.root().string() +
                        R"(", ")" + (tmp.path() / "whole.jpg").string() + R"("

def holds(name, size):
    # The server's own count of the bytes it took, asked over the control
    # connection while the upload goes on (each STAT is answered at once).
    wanted = "%d bytes so far" % size
    for _ in range(100000):
        if wanted in f.sendcmd("STAT"):
            return True
    return False

for passive in (True, False):
    for synch in (False, True):
        name = "%s_%s.jpg" % ("passive" if passive else "active", "synch" if synch else "abort")
        f = ftplib.FTP(timeout=10)
        f.connect("127.0.0.1", port)
        f.login("cam", "pw")
        f.set_pasv(passive)
        f.voidcmd("TYPE I")
        conn = f.transfercmd("STOR " + name)
        conn.sendall(b"x" * 100000)
        print(name, "held", holds(name, 100000))
        if synch:
            f.sock.sendall(b"\xff\xf4\xff")
            f.sock.send(b"\xf2", socket.MSG_OOB)
        print(name, "abort", f.abort())
        print(name, "then", f.getresp())
        conn.close()
        with open(whole, "rb") as fh:
            print(name, "again", f.storbinary("STOR " + name, fh))
        f.quit()
)",
                    engine);
    ASSERT_EQ(r.status, 0) << r.out;
    std::vector<std::string> names;
    for (const char* mode : {"passive", "active"})
        for (const char* form : {"abort", "synch"}) {
            const std::string name = std::string(mode) + "_" + form + ".jpg";
            for (const std::string& line : {name + " held True", name + " abort 426 ", name + " then 226 ",
                                            name + " again 226 Transfer complete"})
                EXPECT_NE(r.out.find(line), std::string::npos) << line << "\n" << r.out;
            EXPECT_TRUE(read_file(engine.root() / name) == whole) << name;
            names.push_back("/" + name);
        }
    EXPECT_EQ(engine.listener().paths(EventKind::UploadCompleted), names);
}
