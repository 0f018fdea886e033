// What the engine tells its listener of each logged-in connection, heard from
// Python's ftplib uploading to it on 127.0.0.1.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <future>

#include "ftp_test_support.hpp"
#include "support/eventually.hpp"

using namespace ftptest;
using ftpd::SessionEvent;
using ftpd::SessionEventKind;
using norvelle::test::eventually;

namespace {

std::vector<SessionEventKind> kinds(const std::vector<SessionEvent>& events) {
    std::vector<SessionEventKind> out;
    for (const auto& e : events) out.push_back(e.kind);
    return out;
}

// The kinds with each run of progress events folded into one.
std::vector<SessionEventKind> folded(const std::vector<SessionEvent>& events) {
    std::vector<SessionEventKind> out;
    for (const auto& e : events)
        if (out.empty() || e.kind != SessionEventKind::UploadProgress || out.back() != e.kind)
            out.push_back(e.kind);
    return out;
}

bool has_closed(RecordingListener& listener) {
    for (const auto& e : listener.sessions_seen())
        if (e.kind == SessionEventKind::Closed) return true;
    return false;
}

ProcessResult run_python(const TempDir& tmp, const std::string& script, const Engine& e,
                         const std::string& extra = "") {
    const auto file = tmp.path() / "client.py";
    write_file(file, script);
    return run_command("/usr/bin/python3 " + file.string() + " " + std::to_string(e.port()) + " " + extra);
}

}  // namespace

// The client sends half the picture, then waits for the test to have heard
// its progress before it sends the rest: the order and the byte counts are
// those of one real upload.
TEST(FtpdSessionEvents, AnUploadIsHeardFromLoginToCloseInOrder) {
    Engine engine(Engine::defaults(), "cam", "pw");
    TempDir tmp;
    const auto go = tmp.path() / "go";
    constexpr std::size_t kHalf = 1024 * 1024;
    ASSERT_EQ(::mkfifo(go.c_str(), 0600), 0);
    auto client = std::async(std::launch::async, [&] {
        return run_python(tmp, R"(
import ftplib, os, select, sys
port, go = int(sys.argv[1]), sys.argv[2]
signal = os.open(go, os.O_RDWR)  # held open, so the test's write never waits for a reader
f = ftplib.FTP()
f.connect('127.0.0.1', port, timeout=20)
f.login('cam', 'pw')
f.voidcmd('ALLO 2097152')
conn = f.transfercmd('STOR /IMG_0001.JPG')
conn.sendall(b'x' * 1048576)
select.select([signal], [], [], 20)  # until the test has heard the first half
conn.sendall(b'y' * 1048576)
conn.close()
f.voidresp()
f.quit()
)",
                          engine, go.string());
    });

    auto& listener = engine.listener();
    const bool heard = eventually([&] {
        for (const auto& e : listener.sessions_seen())
            if (e.kind == SessionEventKind::UploadProgress && e.bytes >= kHalf) return true;
        return false;
    });
    // The client goes on either way; a client that is gone has no reader left.
    if (const int fd = ::open(go.c_str(), O_WRONLY | O_NONBLOCK); fd >= 0) {
        EXPECT_EQ(::write(fd, "go", 2), 2);
        ::close(fd);
    }
    ASSERT_TRUE(heard) << "no progress heard while the upload waits half way";
    const auto done = client.get();
    ASSERT_EQ(done.status, 0) << done.out;
    ASSERT_TRUE(eventually([&] { return has_closed(listener); }));

    const auto events = listener.sessions_seen();
    EXPECT_EQ(folded(events), (std::vector{SessionEventKind::LoggedIn, SessionEventKind::UploadStarted,
                                           SessionEventKind::UploadProgress, SessionEventKind::UploadEnded,
                                           SessionEventKind::Closed}));
    std::uint64_t last = 0;
    for (const auto& e : events) {
        EXPECT_EQ(e.session, events.front().session);
        EXPECT_EQ(e.address, "127.0.0.1");
        if (e.kind == SessionEventKind::LoggedIn || e.kind == SessionEventKind::Closed) continue;
        EXPECT_EQ(e.path, "/IMG_0001.JPG");
        EXPECT_EQ(e.size, std::optional<std::uint64_t>(2 * kHalf));
        EXPECT_GE(e.bytes, last) << "the byte count went back";
        last = e.bytes;
    }
    const auto& end = events[events.size() - 2];
    EXPECT_TRUE(end.completed);
    EXPECT_EQ(end.bytes, 2 * kHalf);
}

// A fast upload of many chunks is sampled, not told per chunk; a connection
// that only logs in (a camera's own connection test) is heard at its login
// and close; each connection has its own number; a second upload on the
// same connection knows no size ALLO gave the first.
TEST(FtpdSessionEvents, ProgressIsSampledAndEachConnectionIsToldApart) {
    Engine engine(Engine::defaults(), "cam", "pw");
    TempDir tmp;
    const auto started = std::chrono::steady_clock::now();
    const auto r = run_python(tmp, R"(
import ftplib, io, sys
port = int(sys.argv[1])
t = ftplib.FTP()
t.connect('127.0.0.1', port, timeout=20)
t.login('cam', 'pw')
t.quit()
f = ftplib.FTP()
f.connect('127.0.0.1', port, timeout=20)
f.login('cam', 'pw')
f.voidcmd('ALLO 100')
f.storbinary('STOR /a.jpg', io.BytesIO(b'a' * 100))
f.storbinary('STOR /big.raw', io.BytesIO(b'b' * (48 * 1024 * 1024)), blocksize=16384)
f.quit()
)",
                              engine);
    const auto elapsed = std::chrono::steady_clock::now() - started;
    ASSERT_EQ(r.status, 0) << r.out;
    auto& listener = engine.listener();
    ASSERT_TRUE(eventually([&] {
        int closed = 0;
        for (const auto& e : listener.sessions_seen()) closed += e.kind == SessionEventKind::Closed;
        return closed == 2;
    }));

    const auto events = listener.sessions_seen();
    std::vector<SessionEvent> test_only;
    std::vector<SessionEvent> uploading;
    for (const auto& e : events) (e.session == events.front().session ? test_only : uploading).push_back(e);
    EXPECT_EQ(kinds(test_only), (std::vector{SessionEventKind::LoggedIn, SessionEventKind::Closed}));
    ASSERT_FALSE(uploading.empty());
    EXPECT_NE(uploading.front().session, test_only.front().session);

    std::size_t progress = 0;
    std::vector<SessionEvent> ends;
    for (const auto& e : uploading) {
        progress += e.kind == SessionEventKind::UploadProgress;
        if (e.kind == SessionEventKind::UploadEnded) ends.push_back(e);
    }
    // 48 MiB in 16 KiB sends: thousands of chunks, a handful of samples.
    const auto ticks = elapsed / ftpd::kUploadProgressInterval;
    EXPECT_LE(progress, static_cast<std::size_t>(ticks) + 1);
    ASSERT_EQ(ends.size(), 2u);
    EXPECT_EQ(ends[0].path, "/a.jpg");
    EXPECT_EQ(ends[0].size, std::optional<std::uint64_t>(100));
    EXPECT_EQ(ends[1].path, "/big.raw");
    EXPECT_EQ(ends[1].size, std::nullopt);
    EXPECT_EQ(ends[1].bytes, 48u * 1024 * 1024);
    EXPECT_TRUE(ends[1].completed);
}
