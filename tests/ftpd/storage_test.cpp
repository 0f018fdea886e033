// The root-confined directory, the storage on it and the upload pump, without the engine.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "ftp_test_support.hpp"
#include "ftpd/confined_dir.hpp"

using namespace ftptest;

namespace {

// Exercises path confinement and the socket-to-file pump on real files and sockets in temporary
// directories. Tree puts a root beside an outside directory, with links crossing between them, and
// each resolver is run over the same spellings. PumpRig joins a socket pair to a file: a test
// writes at one end and then calls the pump for a single slice or in a loop until it finishes or
// fails. The running total links the slices, as it is also the offset at which the next one
// writes.
struct Tree {
    TempDir tmp;
    fs::path root = tmp.path() / "root";
    fs::path outside = tmp.path() / "outside";
    Tree() {
        write_file(outside / "secret.txt", "secret");
        write_file(root / "a/b.txt", "b");
        fs::create_directory_symlink(outside, root / "link");
        fs::create_directory_symlink("../outside", root / "rel");
        fs::create_directory_symlink("/", root / "slash");
        fs::create_symlink(outside / "secret.txt", root / "pw");
    }
    std::set<std::string> outside_names() const {
        std::set<std::string> out;
        for (auto& e : fs::recursive_directory_iterator(outside))
            out.insert(fs::relative(e.path(), outside).string());
        return out;
    }
};

using Resolver = int (*)(int, std::string_view, int, unsigned);

// The parameter is the resolver under test, so both implementations must meet the same
// expectations.
class ConfinedResolution : public ::testing::TestWithParam<Resolver> {};

}  // namespace

TEST_P(ConfinedResolution, NeverLeavesTheRoot) {
    Tree t;
    const int root = ::open(t.root.c_str(), O_PATH | O_DIRECTORY);
    ASSERT_GE(root, 0);
    const Resolver resolve = GetParam();
    const char* escapes[] = {
        "..",
        "../outside/secret.txt",
        "a/../../outside/secret.txt",
        "/../outside/secret.txt",
        "link/secret.txt",
        "rel/secret.txt",
        "slash/etc/passwd",
        "pw",
        "a/../link/secret.txt",
        "link/new.txt",
        "rel/new.txt",
        "../new.txt",
    };
    for (const char* p : escapes) {
        int fd = resolve(root, p, O_RDONLY, 0);
        EXPECT_LT(fd, 0) << p;
        if (fd >= 0) ::close(fd);
        // Repeats each path with O_CREAT, since a resolver could refuse to read a missing file and
        // still create it through a link.
        fd = resolve(root, p, O_WRONLY | O_CREAT, 0644);
        EXPECT_LT(fd, 0) << p;
        if (fd >= 0) ::close(fd);
    }
    // Catches a file created outside even when the call reported failure. "../new.txt" would land
    // beside this directory, so for that path the descriptor check alone decides.
    EXPECT_EQ(t.outside_names(), std::set<std::string>{"secret.txt"});
    EXPECT_EQ(read_file(t.outside / "secret.txt"), "secret");

    // What stays inside resolves, however it is spelled.
    for (const char* p : {"a/b.txt", "/a/b.txt", "./a//b.txt", "a/../a/b.txt"}) {
        // A leading slash means the root here, and ".." is accepted as long as the walk stays
        // below it.
        int fd = resolve(root, p, O_RDONLY, 0);
        EXPECT_GE(fd, 0) << p;
        if (fd >= 0) ::close(fd);
    }
    ::close(root);
}

INSTANTIATE_TEST_SUITE_P(KernelAndWalk, ConfinedResolution,
                         ::testing::Values(&ftpd::open_beneath, &ftpd::open_beneath_walk));

TEST(FilesystemStorage, RefusesARootThatIsMissingAFileOrALink) {
    rt::Runtime runtime(1, 1);
    TempDir tmp;
    write_file(tmp.path() / "file", "x");
    fs::create_directory(tmp.path() / "dir");
    fs::create_directory_symlink(tmp.path() / "dir", tmp.path() / "dirlink");
    // "dirlink" points to a real directory and is still refused, with the same error text as a
    // plain file.
    const std::pair<const char*, const char*> cases[] = {
        {"missing", "No such file or directory"},
        {"file", "Not a directory"},
        {"dirlink", "Not a directory"},
    };
    for (auto [name, text] : cases) {
        auto storage = ftpd::FilesystemStorage::open(tmp.path() / name, runtime.blocking_pool());
        ASSERT_FALSE(storage.has_value()) << name;
        EXPECT_EQ(storage.error().message, text) << name;
    }
    // The link's target opens under its own name, so the refusal above is due to the link.
    EXPECT_TRUE(ftpd::FilesystemStorage::open(tmp.path() / "dir", runtime.blocking_pool()).has_value());
}

// A name that is taken stays as it is, whatever has it; a free one is taken
// once. Both ends are resolved below the root as every call is.
TEST(ConfinedDir, NewNamesNeverReplaceWhatHasThem) {
    Tree t;
    write_file(t.root / "taken.jpg", "taken");
    fs::create_directory(t.root / "folder");
    fs::create_symlink("nowhere.jpg", t.root / "dangling.jpg");
    auto dir = ftpd::ConfinedDir::open(t.root);
    ASSERT_TRUE(dir.has_value());
    const std::optional<ftpd::ErrorKind> taken = ftpd::ErrorKind::AlreadyExists;
    struct Case {
        const char* to;
        std::optional<ftpd::ErrorKind> refused;  // none: the name was free and is taken
    } cases[] = {
        {"taken.jpg", taken},
        {"folder", taken},
        {"dangling.jpg", taken},  // a link counts as a name taken, wherever it leads
        {"link/new.jpg", ftpd::ErrorKind::PermissionDenied},
        {"../new.jpg", ftpd::ErrorKind::PermissionDenied},
        {"new.jpg", std::nullopt},
        {"a/new.jpg", std::nullopt},
    };
    auto kind = [](const auto& outcome) {
        return outcome ? std::nullopt : std::optional(outcome.error().kind);
    };
    for (const auto& c : cases) {
        write_file(t.root / "source.jpg", "source");
        EXPECT_EQ(kind((*dir)->rename_new("source.jpg", c.to)), c.refused) << c.to;
        std::uint64_t offset = 0;
        auto created =
            (*dir)->open_write(std::string(c.to) + ".new", {ftpd::UploadStart::Mode::New, 0}, offset);
        if (c.refused == taken) {
            EXPECT_TRUE(fs::exists(t.root / "source.jpg")) << c.to;
            // A new file of a taken name is refused the same way.
            auto again = (*dir)->open_write(c.to, {ftpd::UploadStart::Mode::New, 0}, offset);
            EXPECT_EQ(kind(again), taken) << c.to;
        }
        EXPECT_EQ(created.has_value(), c.refused != ftpd::ErrorKind::PermissionDenied) << c.to;
    }
    EXPECT_EQ(read_file(t.root / "taken.jpg"), "taken");
    EXPECT_TRUE(fs::is_directory(t.root / "folder"));
    EXPECT_EQ(fs::read_symlink(t.root / "dangling.jpg"), "nowhere.jpg");
    EXPECT_FALSE(fs::exists(t.root / "nowhere.jpg"));
    EXPECT_EQ(read_file(t.root / "new.jpg"), "source");
    EXPECT_EQ(read_file(t.root / "a/new.jpg"), "source");
    EXPECT_EQ(t.outside_names(), std::set<std::string>{"secret.txt"});

    // Of two at once onto one free name, one wins and the other is refused.
    write_file(t.root / "x.jpg", "x");
    write_file(t.root / "y.jpg", "y");
    const bool x_won = (*dir)->rename_new("x.jpg", "race.jpg").has_value();
    EXPECT_EQ(kind((*dir)->rename_new("y.jpg", "race.jpg")), taken);
    EXPECT_TRUE(x_won);
    EXPECT_EQ(read_file(t.root / "race.jpg"), "x");
}

// One file is one file whatever names lead to it below the root.
TEST(ConfinedDir, SameFileByWhatTheNamesLeadTo) {
    Tree t;
    write_file(t.root / "a/c.txt", "c");
    fs::create_hard_link(t.root / "a/b.txt", t.root / "hard.txt");
    fs::create_directory_symlink("a", t.root / "inner");
    auto dir = ftpd::ConfinedDir::open(t.root);
    ASSERT_TRUE(dir.has_value());
    struct Case {
        const char* a;
        const char* b;
        std::optional<bool> same;  // none: refused
    } cases[] = {
        {"a/b.txt", "a/b.txt", true},
        {"a/b.txt", "/a//b.txt", true},
        {"a/b.txt", "inner/b.txt", true},
        {"a/b.txt", "hard.txt", true},
        {"a/b.txt", "a/c.txt", false},
        {"a/b.txt", "missing.txt", std::nullopt},
        {"pw", "../outside/secret.txt", std::nullopt},
    };
    for (const auto& c : cases) {
        auto same = (*dir)->same_file(c.a, c.b);
        EXPECT_EQ(same ? std::optional(*same) : std::nullopt, c.same) << c.a << " " << c.b;
    }
}

namespace {

// A connected socket pair and a file below a confined root: the sending end
// plays the client, the receiving end is what the pump reads.
struct PumpRig {
    PumpRig() {
        int pair[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
        sender = pair[0];
        stream.fd = pair[1];
        // The callback holds this, so the rig must stay at one address while the stream is in use.
        stream.should_stop = [this] { return stop.load(); };
        auto opened = ftpd::ConfinedDir::open(tmp.path());
        EXPECT_TRUE(opened.has_value());
        dir = *opened;
        std::uint64_t start = 0;
        auto opened_file = dir->open_write("up.bin", {}, start);
        EXPECT_TRUE(opened_file.has_value());
        file = std::move(*opened_file);
    }
    // The destructor closes both socket ends; a test that closes the sender early must set it to
    // -1 to avoid a second close.
    ~PumpRig() {
        if (sender >= 0) ::close(sender);
        ::close(stream.fd);
    }
    void send_all(const std::string& data) {
        // Expects one blocking send to take everything. Data larger than the socket buffer waits
        // here until the pump reads, so it has to be sent from another thread.
        ASSERT_EQ(::send(sender, data.data(), data.size(), MSG_NOSIGNAL), (ssize_t)data.size());
    }
    ftpd::PumpResult pump_slice(std::uint64_t offset, std::chrono::milliseconds slice = 50ms) {
        return ftpd::pump_socket_to_file(stream, file, offset, buffer, slice);
    }
    // Pumps slice after slice until the pump finishes or fails; after a
    // drained slice it waits for the socket as the event loop would.
    ftpd::PumpResult pump_all(std::uint64_t& total) {
        // If the first slice moves 4096 bytes, total becomes 4096 and the next slice writes from
        // there. A slice that is neither drained nor finished merely ran out of time, so the loop
        // calls again at once.
        for (;;) {
            auto r = pump_slice(total);
            total += r.bytes;
            if (r.error || r.finished) return r;
            if (r.drained) {
                pollfd p{stream.fd, POLLIN, 0};
                // The sender's shutdown wakes this poll too, so the next slice can see the end of
                // the stream. The ten-second limit makes a stuck sender show up as a test failure.
                EXPECT_EQ(::poll(&p, 1, 10'000), 1);
            }
        }
    }
    std::string content() const { return read_file(tmp.path() / "up.bin"); }

    // Declared first so that it is destroyed last, after the file and the directory handle that
    // live below it.
    TempDir tmp;
    int sender = -1;
    // Atomic because the pump's stop callback may be asked while another thread sets it.
    std::atomic<bool> stop{false};
    ftpd::NativeStream stream;
    std::shared_ptr<ftpd::ConfinedDir> dir;
    ftpd::ConfinedFile file;
    // Small on purpose for the tests: 100,000 bytes need at least 25 fills of 4096.
    std::vector<char> buffer = std::vector<char>(4096);
};

}  // namespace

TEST(Pump, WritesEverythingTheSenderSentThenFinishes) {
    PumpRig rig;
    const std::string data = random_bytes(100'000);  // many buffers' worth, sent while the pump runs
    // The shutdown after sending is what lets the pump report finished; without it the loop would
    // keep waiting for more data.
    std::thread sender([&] {
        rig.send_all(data);
        ::shutdown(rig.sender, SHUT_WR);
    });
    std::uint64_t total = 0;
    auto r = rig.pump_all(total);
    // The thread uses the rig's socket by reference, so it must end before the rig is destroyed.
    sender.join();
    EXPECT_FALSE(r.error);
    EXPECT_TRUE(r.finished);
    EXPECT_EQ(total, data.size());
    EXPECT_EQ(rig.content(), data);
}

// A silent or trickling sender gets no blocking thread to wait on: the slice
// takes what is there and hands back long before its end.
TEST(Pump, HandsTheThreadBackOnceASlowSenderHasNothingMore) {
    // The empty case is a silent sender: zero bytes moved, yet the slice is drained, not finished,
    // because the other end is still open.
    for (const std::string waiting : {"", "a few bytes"}) {
        PumpRig rig;
        if (!waiting.empty()) rig.send_all(waiting);
        const auto t0 = std::chrono::steady_clock::now();
        auto r = rig.pump_slice(0, 60s);
        // The slice may last 60 s, so returning within 30 s shows the pump left for lack of data
        // and not because its time was up.
        EXPECT_LT(std::chrono::steady_clock::now() - t0, 30s);
        EXPECT_FALSE(r.error);
        EXPECT_FALSE(r.finished);
        EXPECT_TRUE(r.drained);
        EXPECT_EQ(r.bytes, waiting.size());
        EXPECT_EQ(rig.content(), waiting);
    }
}

// The stop is looked at before every write: bytes already there stay off the disk.
TEST(Pump, AStopEndsWithConnectionClosedAndWritesNothingMore) {
    PumpRig rig;
    rig.send_all("bytes");
    // Set after the bytes are queued and before the first slice, so data is waiting when the pump
    // sees the stop.
    rig.stop = true;
    std::uint64_t total = 0;
    auto r = rig.pump_all(total);
    ASSERT_TRUE(r.error);
    EXPECT_EQ(r.error->kind, ftpd::ErrorKind::ConnectionClosed);
    EXPECT_EQ(total, 0u);
    EXPECT_EQ(rig.content(), "");
}
