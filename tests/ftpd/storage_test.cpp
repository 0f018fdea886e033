// The root-confined directory and SharedFilesystem without the engine.
#include <fcntl.h>
#include <unistd.h>

#include <set>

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
