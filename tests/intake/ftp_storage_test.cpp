// SharedFilesystem, the storage the program's FTP server writes through: its
// root checks, its stop flag, and the engine over it cut off by the service's stop.
#include "intake/ftp_storage.hpp"

#include <future>
#include <thread>

#include "ftpd/ftp_test_support.hpp"
#include "platform/service_control.hpp"

using namespace ftptest;
using ftpd::EventKind;

namespace {

// SharedFilesystem on root, stopped through a ServiceControl as the program does.
Backend shared_filesystem_backend(const fs::path& root, rt::Runtime& runtime) {
    auto control = std::make_shared<norvelle::ServiceControl>();
    auto storage = norvelle::SharedFilesystem::create(root, control, runtime.blocking_pool());
    EXPECT_TRUE(storage.has_value());
    return Backend{storage ? storage->factory() : ftpd::StorageFactory{},
                   [control]() -> rt::Task<void> { co_await control->wait_stopped(); },
                   [control] { control->stop(); }};
}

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
    EXPECT_TRUE(
        norvelle::SharedFilesystem::create(tmp.path() / "dir", control, runtime.blocking_pool()).has_value());
}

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

TEST(SharedFilesystem, StopDuringAnUploadAnswers426KeepsThePartAndReportsNothing) {
    Engine engine(Engine::defaults(), "", "", shared_filesystem_backend);
    RawClient c(engine.port());
    c.read_reply();
    c.login();
    int d = c.pasv_connect();
    ASSERT_GE(d, 0);
    EXPECT_EQ(c.command("STOR big.raw").code, 150);
    const std::string chunk = random_bytes(1 << 20);
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(send(d, chunk.data(), chunk.size(), MSG_NOSIGNAL), (ssize_t)chunk.size());
    // Wait until some of it is on disk, then stop while the upload is open.
    for (int i = 0;
         i < 100 && (!fs::exists(engine.root() / "big.raw") || fs::file_size(engine.root() / "big.raw") == 0);
         ++i)
        std::this_thread::sleep_for(20ms);
    auto stopping = std::async(std::launch::async, [&] { return engine.stop(); });
    Reply r = c.read_reply();
    EXPECT_EQ(r.text, "426 Connection closed");
    EXPECT_LT(stopping.get(), 3s);
    ::close(d);
    ASSERT_TRUE(fs::exists(engine.root() / "big.raw"));
    EXPECT_GT(fs::file_size(engine.root() / "big.raw"), 0u);
    EXPECT_LE(fs::file_size(engine.root() / "big.raw"), 3u << 20);
    EXPECT_TRUE(engine.listener().paths(EventKind::UploadCompleted).empty());
}
