// The storage root on Windows: FTP paths resolved below the root's handle,
// names Windows would take apart refused before they reach the system, links
// never passed through, and the socket-to-file pump of uploads.
#include "ftpd/confined_dir.hpp"

#include <winsock2.h>

#include <future>
#include <set>

#include "check.hpp"
#include "platform/windows_text.hpp"
#include "support.hpp"

using namespace norvelle;
using ftpd::ConfinedDir;
using ftpd::ErrorKind;
using ftpd::UploadStart;
namespace fs = std::filesystem;

namespace {

std::shared_ptr<ConfinedDir> open_root(const fs::path& root) {
    auto dir = ConfinedDir::open(root);
    if (!dir) throw std::runtime_error("open root: " + dir.error().message);
    return *dir;
}

// Every name below a folder, so a test can tell that nothing appeared.
std::set<std::wstring> tree(const fs::path& folder) {
    std::set<std::wstring> out;
    for (auto& e : fs::recursive_directory_iterator(folder))
        out.insert(fs::relative(e.path(), folder).native());
    return out;
}

ftpd::Outcome<std::uint64_t> upload(ConfinedDir& dir, std::string_view path, std::string_view data,
                                    UploadStart start = {}) {
    std::uint64_t offset = 0;
    auto file = dir.open_write(path, start, offset);
    if (!file) return file.error();
    if (auto w = file->write_all_at({data.data(), data.size()}, offset); !w) return w.error();
    return offset;
}

// A whole listing, read two entries at a time so that batches meet inside
// the system's buffer.
ftpd::Outcome<std::vector<ftpd::DirEntry>> list(ConfinedDir& dir, std::string_view path) {
    auto listing = dir.open_listing(path);
    if (!listing) return listing.error();
    std::vector<ftpd::DirEntry> all;
    for (;;) {
        auto batch = listing->next(2);
        if (!batch) return batch.error();
        if (batch->empty()) return all;
        all.insert(all.end(), batch->begin(), batch->end());
    }
}

std::string download(ConfinedDir& dir, std::string_view path) {
    auto file = dir.open_read(path);
    if (!file) return "error: " + file.error().message;
    std::string out;
    char buf[4096];
    for (;;) {
        auto n = file->read_at({buf, sizeof buf}, out.size());
        if (!n || *n == 0) break;
        out.append(buf, *n);
    }
    return out;
}

template <class T>
ErrorKind kind_of(const ftpd::Outcome<T>& r) {
    return r ? static_cast<ErrorKind>(-1) : r.error().kind;
}

std::string show_kind(ErrorKind k) {
    return std::to_string(static_cast<int>(k));
}

}  // namespace

TEST(ConfinedDir, RefusesARootThatIsNoFolder) {
    wintest::TempDir tmp;
    wintest::write_file(tmp.path() / L"file", "x");
    const std::string invalid_directory = platform::win::error_text(ERROR_DIRECTORY);
    auto file = ConfinedDir::open(tmp.path() / L"file");
    REQUIRE(!file);
    CHECK_EQ(file.error().message, invalid_directory);
    auto missing = ConfinedDir::open(tmp.path() / L"missing");
    REQUIRE(!missing);
    CHECK_EQ(missing.error().message, platform::win::error_text(ERROR_FILE_NOT_FOUND));
    CHECK(ConfinedDir::open(tmp.path()).has_value());

    const fs::path fixture = wintest::host_fixture();
    if (fixture.empty()) SKIP("no host fixture with a linked root");
    auto linked = ConfinedDir::open(fixture / L"rootlink");
    REQUIRE(!linked);
    CHECK_EQ(linked.error().message, invalid_directory);
}

TEST(ConfinedDir, NamesWindowsWouldTakeApartAreRefused) {
    wintest::TempDir tmp;
    const fs::path root = tmp.path() / L"root";
    wintest::write_file(root / L"a/b.jpg", "b");
    auto dir = open_root(root);
    const auto before = tree(tmp.path());
    const char* names[] = {
        "a\\b.jpg",    "..\\x.jpg", "C:x.jpg",   "C:",      "c:/x.jpg", "b.jpg:stream", "CON",    "con.jpg",
        "NUL",         "nul .txt",  "AUX",       "PRN.log", "COM1",     "com9.jpg",     "LPT1",   "lpt0",
        "COM\xC2\xB9", "CONIN$",    "conout$.x", "a.",      "a ",       "a..",          "x*.jpg", "x?.jpg",
        "x|y",         "x<y",       "x>y",       "x\"y",    "x\ty",     "bad\xff.jpg",
    };
    for (const char* name : names) {
        SCOPE(name);
        for (const std::string& path :
             {std::string("/") + name, "/a/" + std::string(name), std::string(name) + "/x.jpg"}) {
            SCOPE(path);
            CHECK_EQ(show_kind(kind_of(upload(*dir, path, "x"))), show_kind(ErrorKind::InvalidName));
            CHECK_EQ(show_kind(kind_of(dir->make_dir(path))), show_kind(ErrorKind::InvalidName));
            CHECK_EQ(show_kind(kind_of(dir->open_read(path))), show_kind(ErrorKind::InvalidName));
            CHECK_EQ(show_kind(kind_of(dir->rename("/a/b.jpg", path))), show_kind(ErrorKind::InvalidName));
        }
    }
    CHECK(tree(tmp.path()) == before);

    // Near misses are ordinary names.
    for (const char* name : {"COM10.jpg", "CONSOLE.jpg", "con-1.jpg", "LPT.jpg", "nul_.jpg", "a..b.jpg",
                             ".hidden", "日本語 ファイル.jpg"}) {
        SCOPE(name);
        CHECK(upload(*dir, std::string("/a/") + name, name).has_value());
        CHECK_EQ(download(*dir, std::string("a/") + name), std::string(name));
    }
}

TEST(ConfinedDir, NeverLeavesTheRoot) {
    wintest::TempDir tmp;
    const fs::path root = tmp.path() / L"root";
    wintest::write_file(root / L"a/b.jpg", "b");
    wintest::write_file(tmp.path() / L"outside/secret.txt", "secret");
    auto dir = open_root(root);
    const auto before = tree(tmp.path() / L"outside");
    for (const char* path : {"..", "../outside/secret.txt", "/../outside/secret.txt",
                             "a/../../outside/secret.txt", "a/../../outside/new.txt"}) {
        SCOPE(path);
        CHECK_EQ(show_kind(kind_of(dir->open_read(path))), show_kind(ErrorKind::PermissionDenied));
        CHECK_EQ(show_kind(kind_of(upload(*dir, path, "x"))), show_kind(ErrorKind::PermissionDenied));
        CHECK_EQ(show_kind(kind_of(list(*dir, path))), show_kind(ErrorKind::PermissionDenied));
        CHECK_EQ(show_kind(kind_of(dir->remove_file(path))), show_kind(ErrorKind::PermissionDenied));
    }
    CHECK(tree(tmp.path() / L"outside") == before);
    CHECK_EQ(wintest::read_file(tmp.path() / L"outside/secret.txt"), std::string("secret"));
    // What stays inside resolves, however it is spelled.
    for (const char* path : {"a/b.jpg", "/a/b.jpg", "./a//b.jpg", "a/../a/b.jpg", "A/B.JPG"}) {
        SCOPE(path);
        CHECK_EQ(download(*dir, path), std::string("b"));
    }
}

// The host made Unix links before the run: root/link -> outside (a folder),
// root/filelink -> outside/secret.txt. Wine shows them as reparse points in
// their folder's listing and follows them when opening.
TEST(ConfinedDir, LinksAreNotPassedThrough) {
    const fs::path fixture = wintest::host_fixture();
    if (fixture.empty()) SKIP("no host fixture with links");
    const fs::path outside = fixture / L"outside";
    auto dir = open_root(fixture / L"root");
    const auto before = tree(outside);
    for (const char* path : {"link/secret.txt", "filelink", "link/../link/secret.txt"}) {
        SCOPE(path);
        CHECK_EQ(show_kind(kind_of(dir->open_read(path))), show_kind(ErrorKind::PermissionDenied));
        CHECK_EQ(show_kind(kind_of(upload(*dir, path, "overwritten"))),
                 show_kind(ErrorKind::PermissionDenied));
    }
    for (const char* path : {"link", "link/"}) {
        SCOPE(path);
        CHECK(!list(*dir, path));
        CHECK(!dir->check_dir(path));
        CHECK(!dir->make_dir(std::string(path) + "/new"));
        CHECK(!upload(*dir, std::string(path) + "/new.txt", "x"));
        CHECK(!dir->rename("inside.txt", std::string(path) + "/moved.txt"));
    }
    // Moving or removing a link must never move or remove what it points to
    // (Wine renames and deletes the target of a handle it opened through a link).
    (void)dir->rename("link", "moved");
    (void)dir->rename("filelink", "moved.txt");
    (void)dir->remove_file("filelink");
    (void)dir->remove_dir("link");
    CHECK(tree(outside) == before);
    CHECK_EQ(wintest::read_file(outside / L"secret.txt"), std::string("secret\n"));

    // Listed and described as links, without touching what they point to.
    auto listed = list(*dir, "/");
    REQUIRE(listed);
    for (const auto& e : *listed)
        if (e.name == "link") CHECK(e.meta.kind == ftpd::FileKind::Link);
    auto meta = dir->metadata("link");
    REQUIRE(meta);
    CHECK(meta->kind == ftpd::FileKind::Link);
}

TEST(ConfinedDir, FilesAndFolders) {
    wintest::TempDir tmp;
    const fs::path root = tmp.path() / L"root";
    fs::create_directories(root);
    auto dir = open_root(root);

    // Written in place under its own name; replaced, appended to, resumed.
    REQUIRE(upload(*dir, "/x.jpg", "0123456789").has_value());
    CHECK_EQ(wintest::read_file(root / L"x.jpg"), std::string("0123456789"));
    CHECK_EQ(upload(*dir, "/x.jpg", "abc").value(), std::uint64_t{0});
    CHECK_EQ(wintest::read_file(root / L"x.jpg"), std::string("abc"));
    CHECK_EQ(upload(*dir, "/x.jpg", "de", {UploadStart::Mode::Append, 0}).value(), std::uint64_t{3});
    CHECK_EQ(upload(*dir, "/x.jpg", "Z", {UploadStart::Mode::At, 1}).value(), std::uint64_t{1});
    CHECK_EQ(download(*dir, "x.jpg"), std::string("aZcde"));
    CHECK_EQ(show_kind(kind_of(upload(*dir, "/x.jpg", "!", {UploadStart::Mode::At, 9}))),
             show_kind(ErrorKind::InvalidOffset));
    CHECK_EQ(show_kind(kind_of(upload(*dir, "/none.jpg", "!", {UploadStart::Mode::At, 4}))),
             show_kind(ErrorKind::NotFound));
    CHECK(!fs::exists(root / L"none.jpg"));
    // One file, whatever letter case the client uses.
    CHECK(upload(*dir, "/X.JPG", "upper").has_value());
    CHECK_EQ(download(*dir, "x.jpg"), std::string("upper"));

    auto meta = dir->metadata("/x.jpg");
    REQUIRE(meta);
    CHECK_EQ(meta->size, std::uint64_t{5});
    CHECK(meta->kind == ftpd::FileKind::File);
    const auto age = std::chrono::system_clock::now() - meta->modified;
    CHECK(age > -std::chrono::minutes(1) && age < std::chrono::minutes(1));

    REQUIRE(dir->make_dir("/DCIM"));
    REQUIRE(dir->make_dir("/DCIM/100"));
    CHECK_EQ(show_kind(kind_of(dir->make_dir("/dcim"))), show_kind(ErrorKind::AlreadyExists));
    REQUIRE(dir->rename("/x.jpg", "/DCIM/100/y.jpg"));
    CHECK(fs::exists(root / L"DCIM/100/y.jpg"));
    REQUIRE(upload(*dir, "/z.jpg", "zz").has_value());
    REQUIRE(dir->rename("/z.jpg", "/DCIM/100/y.jpg"));  // replaces, as rename does on Linux
    CHECK_EQ(wintest::read_file(root / L"DCIM/100/y.jpg"), std::string("zz"));

    auto listed = list(*dir, "/DCIM");
    REQUIRE(listed);
    REQUIRE(listed->size() == 1);
    CHECK_EQ((*listed)[0].name, std::string("100"));
    CHECK((*listed)[0].meta.kind == ftpd::FileKind::Directory);
    CHECK(dir->check_dir("/DCIM/100"));

    struct Row {
        const char* what;
        ftpd::Outcome<void> result;
        ErrorKind expected;
    } rows[] = {
        {"remove a folder with files", dir->remove_dir("/DCIM"), ErrorKind::DirectoryNotEmpty},
        {"enter a file", dir->check_dir("/DCIM/100/y.jpg"), ErrorKind::NotADirectory},
        {"delete what is not there", dir->remove_file("/nothing.jpg"), ErrorKind::NotFound},
        {"delete the root", dir->remove_dir("/"), ErrorKind::InvalidName},
    };
    for (const auto& row : rows) {
        SCOPE(row.what);
        CHECK_EQ(show_kind(kind_of(row.result)), show_kind(row.expected));
    }
    CHECK_EQ(show_kind(kind_of(dir->open_read("/DCIM"))), show_kind(ErrorKind::IsADirectory));
    CHECK_EQ(show_kind(kind_of(dir->metadata("/none"))), show_kind(ErrorKind::NotFound));

    REQUIRE(dir->remove_file("/DCIM/100/y.jpg"));
    REQUIRE(dir->remove_dir("/DCIM/100"));
    REQUIRE(dir->remove_dir("/DCIM"));
    CHECK(fs::is_empty(root));
}

// A name that is taken, in any letter case, stays as it is; a free one is taken once.
TEST(ConfinedDir, NewNamesNeverReplaceWhatHasThem) {
    wintest::TempDir tmp;
    const fs::path root = tmp.path() / L"root";
    wintest::write_file(root / L"taken.jpg", "taken");
    fs::create_directories(root / L"folder");
    auto dir = open_root(root);
    struct Row {
        const char* to;
        ErrorKind refused;  // -1: the name was free and is taken
    } rows[] = {
        {"taken.jpg", ErrorKind::AlreadyExists},        {"TAKEN.JPG", ErrorKind::AlreadyExists},
        {"folder", ErrorKind::AlreadyExists},           {"../new.jpg", ErrorKind::PermissionDenied},
        {"folder/new.jpg", static_cast<ErrorKind>(-1)},
    };
    for (const auto& row : rows) {
        SCOPE(row.to);
        REQUIRE(upload(*dir, "/source.jpg", "source").has_value());
        CHECK_EQ(show_kind(kind_of(dir->rename_new("source.jpg", row.to))), show_kind(row.refused));
        if (row.refused == ErrorKind::AlreadyExists)
            CHECK_EQ(show_kind(kind_of(upload(*dir, row.to, "x", {UploadStart::Mode::New, 0}))),
                     show_kind(ErrorKind::AlreadyExists));
    }
    CHECK_EQ(wintest::read_file(root / L"taken.jpg"), std::string("taken"));
    CHECK_EQ(wintest::read_file(root / L"folder/new.jpg"), std::string("source"));
    CHECK(upload(*dir, "/fresh.jpg", "fresh", {UploadStart::Mode::New, 0}).has_value());
    CHECK_EQ(wintest::read_file(root / L"fresh.jpg"), std::string("fresh"));
}

TEST(ConfinedDir, SameFileByWhatTheNamesLeadTo) {
    wintest::TempDir tmp;
    const fs::path root = tmp.path() / L"root";
    wintest::write_file(root / L"a/b.jpg", "b");
    wintest::write_file(root / L"a/c.jpg", "c");
    auto dir = open_root(root);
    struct Row {
        const char* a;
        const char* b;
        int same;  // -1: refused
    } rows[] = {
        {"a/b.jpg", "a/b.jpg", 1},
        {"a/b.jpg", "/A//B.JPG", 1},
        {"a/b.jpg", "a/c.jpg", 0},
        {"a/b.jpg", "a/none.jpg", -1},
    };
    for (const auto& row : rows) {
        SCOPE(std::string(row.a) + " " + row.b);
        auto same = dir->same_file(row.a, row.b);
        CHECK_EQ(same ? int(*same) : -1, row.same);
    }
}

namespace {

// A connected pair of loopback sockets: the client end sends, the server end
// is what an FTP data connection hands the storage.
struct SocketPair {
    SOCKET client = INVALID_SOCKET, server = INVALID_SOCKET;
    SocketPair() {
        WSADATA data;
        ::WSAStartup(MAKEWORD(2, 2), &data);
        SOCKET l = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(l, 1);
        int len = sizeof a;
        ::getsockname(l, reinterpret_cast<sockaddr*>(&a), &len);
        client = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        ::connect(client, reinterpret_cast<sockaddr*>(&a), sizeof a);
        server = ::accept(l, nullptr, nullptr);
        ::closesocket(l);
    }
    ~SocketPair() {
        if (client != INVALID_SOCKET) ::closesocket(client);
        ::closesocket(server);
    }
    void close_client() {
        ::closesocket(client);
        client = INVALID_SOCKET;
    }
};

}  // namespace

TEST(ConfinedDir, PumpMovesAnUploadIntoTheFile) {
    using namespace std::chrono_literals;
    wintest::TempDir tmp;
    auto dir = open_root(tmp.path());
    std::string data(3 * 1024 * 1024 + 17, '\0');
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 + i / 251);

    SocketPair pair;
    auto sender = std::async(std::launch::async, [&] {
        for (std::size_t sent = 0; sent < data.size();) {
            const int n = ::send(pair.client, data.data() + sent,
                                 static_cast<int>(std::min<std::size_t>(65536, data.size() - sent)), 0);
            if (n <= 0) return;
            sent += static_cast<std::size_t>(n);
        }
        pair.close_client();
    });
    std::uint64_t offset = 0;
    auto file = dir->open_write("/big.jpg", {}, offset);
    REQUIRE(file);
    ftpd::NativeStream stream;
    stream.fd = static_cast<platform::NativeSocket>(pair.server);
    stream.should_stop = [] { return false; };
    std::vector<char> buffer(256 * 1024);
    std::uint64_t total = 0;
    for (int slices = 0; slices < 100000; ++slices) {
        auto r = ftpd::pump_socket_to_file(stream, *file, total, buffer, 50ms);
        total += r.bytes;
        REQUIRE(!r.error);
        if (r.finished) break;
        if (r.drained) {  // the event loop would wait for the socket here
            fd_set readable;
            FD_ZERO(&readable);
            FD_SET(pair.server, &readable);
            timeval limit{10, 0};
            REQUIRE(::select(0, &readable, nullptr, nullptr, &limit) == 1);
        }
    }
    sender.get();
    CHECK_EQ(total, std::uint64_t{data.size()});
    CHECK(wintest::read_file(tmp.path() / L"big.jpg") == data);
}

TEST(ConfinedDir, PumpStopsAndHandsBackWhenQuiet) {
    using namespace std::chrono_literals;
    wintest::TempDir tmp;
    auto dir = open_root(tmp.path());
    std::vector<char> buffer(4096);
    std::uint64_t offset = 0;

    {  // The stop is looked at before every write: bytes that are there stay unwritten.
        SocketPair pair;
        ::send(pair.client, "abc", 3, 0);
        auto file = dir->open_write("/stopped.jpg", {}, offset);
        REQUIRE(file);
        ftpd::NativeStream stream{static_cast<platform::NativeSocket>(pair.server), [] { return true; }};
        auto r = ftpd::pump_socket_to_file(stream, *file, 0, buffer, 50ms);
        REQUIRE(r.error.has_value());
        CHECK_EQ(show_kind(r.error->kind), show_kind(ErrorKind::ConnectionClosed));
        CHECK_EQ(r.bytes, std::uint64_t{0});
    }
    CHECK_EQ(fs::file_size(tmp.path() / L"stopped.jpg"), std::uintmax_t{0});

    {  // A silent sender holds no thread: the slice hands back long before its end.
        SocketPair pair;
        auto file = dir->open_write("/silent.jpg", {}, offset);
        REQUIRE(file);
        ftpd::NativeStream stream{static_cast<platform::NativeSocket>(pair.server), [] { return false; }};
        const auto t0 = std::chrono::steady_clock::now();
        auto r = ftpd::pump_socket_to_file(stream, *file, 0, buffer, 60s);
        CHECK(std::chrono::steady_clock::now() - t0 < 30s);
        CHECK(!r.error.has_value());
        CHECK(r.drained);
    }
}
