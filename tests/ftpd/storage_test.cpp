// The root-confined directory and SharedFilesystem without the engine.
#include <fcntl.h>
#include <unistd.h>

#include <set>
#include <thread>

#include "ftp_test_support.hpp"
#include "ftpd/confined_dir.hpp"

using namespace ftptest;

namespace {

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
        for (auto& e : fs::recursive_directory_iterator(outside)) out.insert(fs::relative(e.path(), outside).string());
        return out;
    }
};

using Resolver = int (*)(int, std::string_view, int, unsigned);

class ConfinedResolution : public ::testing::TestWithParam<Resolver> {};

}  // namespace

TEST_P(ConfinedResolution, NeverLeavesTheRoot) {
    Tree t;
    const int root = ::open(t.root.c_str(), O_PATH | O_DIRECTORY);
    ASSERT_GE(root, 0);
    const Resolver resolve = GetParam();
    const char* escapes[] = {
        "..", "../outside/secret.txt", "a/../../outside/secret.txt", "/../outside/secret.txt",
        "link/secret.txt", "rel/secret.txt", "slash/etc/passwd", "pw", "a/../link/secret.txt", "link/new.txt",
        "rel/new.txt", "../new.txt",
    };
    for (const char* p : escapes) {
        int fd = resolve(root, p, O_RDONLY, 0);
        EXPECT_LT(fd, 0) << p;
        if (fd >= 0) ::close(fd);
        fd = resolve(root, p, O_WRONLY | O_CREAT, 0644);
        EXPECT_LT(fd, 0) << p;
        if (fd >= 0) ::close(fd);
    }
    EXPECT_EQ(t.outside_names(), std::set<std::string>{"secret.txt"});
    EXPECT_EQ(read_file(t.outside / "secret.txt"), "secret");

    // What stays inside resolves, however it is spelled.
    for (const char* p : {"a/b.txt", "/a/b.txt", "./a//b.txt", "a/../a/b.txt"}) {
        int fd = resolve(root, p, O_RDONLY, 0);
        EXPECT_GE(fd, 0) << p;
        if (fd >= 0) ::close(fd);
    }
    ::close(root);
}

INSTANTIATE_TEST_SUITE_P(KernelAndWalk, ConfinedResolution,
                         ::testing::Values(&ftpd::open_beneath, &ftpd::open_beneath_walk));

TEST(SharedFilesystem, RefusesAFolderThatIsMissingAFileOrALink) {
    rt::Runtime runtime(1, 1);
    TempDir tmp;
    write_file(tmp.path() / "file", "x");
    fs::create_directory(tmp.path() / "dir");
    fs::create_directory_symlink(tmp.path() / "dir", tmp.path() / "dirlink");
    auto control = std::make_shared<norvelle::ServiceControl>();
    const std::pair<const char*, const char*> cases[] = {
        {"missing", "No such file or directory"},
        {"file", "Not a directory"},
        {"dirlink", "Not a directory"},
    };
    for (auto [name, text] : cases) {
        auto fs = norvelle::SharedFilesystem::create(tmp.path() / name, control, runtime.blocking_pool());
        ASSERT_FALSE(fs.has_value()) << name;
        EXPECT_EQ(fs.error().message, text) << name;
    }
    EXPECT_TRUE(norvelle::SharedFilesystem::create(tmp.path() / "dir", control, runtime.blocking_pool()).has_value());
}

namespace {

// Delivers its bytes, and sets the stop flag together with the last of them:
// the instant a real client cannot hit on purpose.
class StopWithLastBytes final : public ftpd::DataSource {
public:
    StopWithLastBytes(norvelle::ServiceControl& c, std::string data) : control_(c), data_(std::move(data)) {}
    rt::Task<ftpd::Outcome<std::size_t>> read_some(std::span<char> buf) override {
        const std::size_t n = std::min(buf.size(), data_.size() - pos_);
        std::copy_n(data_.data() + pos_, n, buf.data());
        pos_ += n;
        if (pos_ == data_.size()) control_.stop();
        co_return n;
    }

private:
    norvelle::ServiceControl& control_;
    std::string data_;
    std::size_t pos_ = 0;
};

template <class T>
T run_on(rt::Runtime& runtime, rt::Task<T> task) {
    std::promise<T> p;
    boost::asio::co_spawn(boost::asio::make_strand(runtime.executor()), std::move(task),
                          [&](std::exception_ptr, T v) { p.set_value(std::move(v)); });
    return p.get_future().get();
}

}  // namespace

TEST(SharedFilesystem, TheStopFlagIsLookedAtFirst) {
    rt::Runtime runtime(2, 2);
    TempDir tmp;
    auto control = std::make_shared<norvelle::ServiceControl>();
    auto shared = norvelle::SharedFilesystem::create(tmp.path(), control, runtime.blocking_pool());
    ASSERT_TRUE(shared.has_value());
    auto storage = shared->factory()();
    const ftpd::User user{"cam"};

    // The stop arrives with the last bytes: the upload still counts as cut off.
    StopWithLastBytes source(*control, "jpeg bytes");
    auto r = run_on(runtime, storage->upload(user, "/a.jpg", {}, source));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, ftpd::ErrorKind::ConnectionClosed);

    // After the stop a clone refuses at once and writes nothing.
    StopWithLastBytes late(*control, "x");
    auto r2 = run_on(runtime, storage->upload(user, "/b.jpg", {}, late));
    ASSERT_FALSE(r2.has_value());
    EXPECT_EQ(r2.error().kind, ftpd::ErrorKind::ConnectionClosed);
    EXPECT_FALSE(fs::exists(tmp.path() / "b.jpg"));
}

namespace {

// Both ends of a loopback TCP connection: {receiving end, sending end}.
std::pair<int, int> tcp_pair() {
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    socklen_t len = sizeof a;
    ::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listener, 1);
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
    const int sender = RawClient::connect_to(ntohs(a.sin_port));
    const int receiver = ::accept(listener, nullptr, nullptr);
    ::close(listener);
    return {receiver, sender};
}

}  // namespace

// The socket-to-file pump on its own: whichever way the bytes take (spliced
// through a pipe; copied, for a file that takes no splice, here one opened
// for appending; received into the buffer, for a socket left blocking), a
// silent sender never holds it past its slice and what lands in the file is
// exactly what was sent, at the offset given.
TEST(SocketPump, LandsExactlyWhatWasSentAndNeverWaitsPastItsSlice) {
    struct Case {
        const char* name;
        int file_flags;
        bool socket_blocking;
    };
    for (const Case& c : {Case{"spliced", 0, false}, Case{"file refuses a splice", O_APPEND, false},
                          Case{"blocking socket", 0, true}}) {
        SCOPED_TRACE(c.name);
        TempDir tmp;
        const fs::path path = tmp.path() / "f.bin";
        write_file(path, "head");
        ftpd::ConfinedFile file(::open(path.c_str(), O_WRONLY | c.file_flags));
        auto [in, out] = tcp_pair();
        ASSERT_GE(in, 0);
        if (!c.socket_blocking) ::fcntl(in, F_SETFL, ::fcntl(in, F_GETFL) | O_NONBLOCK);
        ftpd::NativeStream stream;
        stream.fd = in;
        stream.idle_timeout = 10s;
        std::vector<char> buffer(1 << 20);
        auto last_data = std::chrono::steady_clock::now();

        auto quiet = std::async(std::launch::async, [&] {
            return ftpd::pump_socket_to_file(stream, file, 4, buffer, 50ms, last_data);
        });
        if (quiet.wait_for(3s) != std::future_status::ready) {
            ::shutdown(in, SHUT_RDWR);  // let the stuck call go before failing
            FAIL() << "the pump waited on a silent sender";
        }
        const ftpd::PumpResult first = quiet.get();
        EXPECT_EQ(first.bytes, 0u);
        EXPECT_FALSE(first.finished || first.error);

        const std::string data = random_bytes(5 << 20, 11);
        std::thread sender([&, out = out] {
            RawClient::set_timeout(out, 10s);
            for (std::size_t off = 0; off < data.size();) {
                const ssize_t n = ::send(out, data.data() + off, std::min<std::size_t>(data.size() - off, 300'000), 0);
                if (n <= 0) break;
                off += static_cast<std::size_t>(n);
            }
            ::close(out);
        });
        std::uint64_t total = 0;
        ftpd::PumpResult r;
        do {
            r = ftpd::pump_socket_to_file(stream, file, 4 + total, buffer, 50ms, last_data);
            total += r.bytes;
        } while (!r.finished && !r.error);
        sender.join();
        ::close(in);
        ASSERT_FALSE(r.error) << r.error->message;
        EXPECT_EQ(total, data.size());
        EXPECT_TRUE(read_file(path) == "head" + data);
    }
}
