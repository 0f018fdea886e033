// SharedFilesystem, the storage the program's FTP server writes through: its
// root checks, its stop flag, the engine over it cut off by the service's stop,
// uploads and renames onto the names of confirmed pictures, which keep both,
// and what a peer may change: only its own uploads of this run.
#include "intake/ftp_storage.hpp"

#include <future>
#include <map>
#include <optional>
#include <set>
#include <thread>

#include "ftpd/ftp_path.hpp"
#include "ftpd/ftp_test_support.hpp"
#include "intake/processing.hpp"
#include "platform/service_control.hpp"

using namespace ftptest;
using ftpd::EventKind;
using norvelle::AsideUploads;
using norvelle::TransferHistory;

namespace {

// What the service gives the storage besides the folder: the history and the
// notes of uploads written aside, both in a data folder beside the root.
struct Program {
    std::shared_ptr<TransferHistory> history;
    std::shared_ptr<AsideUploads> aside;
    fs::path notes;
};

Program program_beside(const fs::path& root, rt::Runtime& runtime) {
    const fs::path data = root.parent_path() / "data";
    auto history = TransferHistory::load(data, runtime.blocking_pool());
    EXPECT_TRUE(history.has_value());
    const fs::path notes = data / norvelle::kAsideNotesFolder;
    return Program{history ? *history : nullptr, std::make_shared<AsideUploads>(notes), notes};
}

// SharedFilesystem on root, stopped through a ServiceControl as the program
// does; what it was given goes to `given`.
BackendMaker shared_filesystem(Program& given) {
    return [&given](const fs::path& root, rt::Runtime& runtime) {
        auto control = std::make_shared<norvelle::ServiceControl>();
        given = program_beside(root, runtime);
        auto storage = norvelle::SharedFilesystem::create(root, control, runtime.blocking_pool(),
                                                          given.history, given.aside);
        EXPECT_TRUE(storage.has_value());
        return Backend{storage ? storage->factory() : ftpd::StorageFactory{},
                       [control]() -> rt::Task<void> { co_await control->wait_stopped(); },
                       [control] { control->stop(); }};
    };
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
    const Program program = program_beside(tmp.path() / "dir", runtime);
    auto create = [&](const char* name) {
        return norvelle::SharedFilesystem::create(tmp.path() / name, control, runtime.blocking_pool(),
                                                  program.history, program.aside);
    };
    const std::pair<const char*, const char*> cases[] = {
        {"missing", "No such file or directory"},
        {"file", "Not a directory"},
        {"dirlink", "Not a directory"},
    };
    for (auto [name, text] : cases) {
        auto fs = create(name);
        ASSERT_FALSE(fs.has_value()) << name;
        EXPECT_EQ(fs.error().message, text) << name;
    }
    EXPECT_TRUE(create("dir").has_value());
}

TEST(SharedFilesystem, TheStopFlagIsLookedAtFirst) {
    rt::Runtime runtime(2, 2);
    TempDir tmp;
    auto control = std::make_shared<norvelle::ServiceControl>();
    fs::create_directories(tmp.path() / "root");
    const Program program = program_beside(tmp.path() / "root", runtime);
    auto shared = norvelle::SharedFilesystem::create(tmp.path() / "root", control, runtime.blocking_pool(),
                                                     program.history, program.aside);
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
    EXPECT_FALSE(fs::exists(tmp.path() / "root" / "b.jpg"));
}

TEST(SharedFilesystem, StopDuringAnUploadAnswers426KeepsThePartAndReportsNothing) {
    Program program;
    Engine engine(Engine::defaults(), "", "", shared_filesystem(program));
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

namespace {

const std::string kA = "the picture of body A";
const std::string kB = "the picture of body B";
const std::string kOwn = "a camera's own upload";

// A command, and the bytes it sends on a data connection when it has one.
struct Step {
    std::string line;
    std::optional<std::string> data;
    bool reset = false;  // the link breaks after the bytes: a reset, not the end of the file
};

// Runs one step; the final reply code.
int run_step(RawClient& c, const Step& step) {
    if (!step.data) return c.command(step.line).code;
    const int d = c.pasv_connect();
    if (d < 0) return -1;
    const Reply opened = c.command(step.line);
    if (opened.code == 150 && !step.data->empty())
        ::send(d, step.data->data(), step.data->size(), MSG_NOSIGNAL);
    if (step.reset) {
        const linger reset{1, 0};
        ::setsockopt(d, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    }
    ::close(d);
    return opened.code == 150 ? c.read_reply().code : opened.code;
}

// Every file below folder with its bytes, by path relative to it, and every
// folder as "name/" with nothing.
std::map<std::string, std::string> files_below(const fs::path& folder) {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(folder)) {
        const std::string name = fs::relative(e.path(), folder).string();
        if (e.is_regular_file())
            out[name] = read_file(e.path());
        else if (e.is_directory())
            out[name + "/"] = "";
    }
    return out;
}

// Writes a file (or makes a folder, for a name that ends in "/") below root.
void plant(const fs::path& root, const std::string& name, const std::string& bytes) {
    if (name.ends_with('/'))
        fs::create_directories(root / name);
    else
        write_file(root / name, bytes);
}

// The history's record of name below root, confirmed as the listener does.
void confirm(const Program& program, const fs::path& root, const std::string& name) {
    auto key = norvelle::picture_key(root, "/" + name);
    ASSERT_TRUE(key.has_value()) << name;
    auto read = norvelle::read_settled_file(root / name, false);
    ASSERT_TRUE(read.has_value()) << name;
    ASSERT_TRUE(program.history->confirm(*key, read->version, true).has_value()) << name;
}

bool no_notes(const Program& program) {
    return !fs::exists(program.notes) || fs::is_empty(program.notes);
}

}  // namespace

// A name whose picture is confirmed keeps that picture, whatever arrives for
// it; what was in the folder before the service started is never read, changed
// or removed by a peer; a camera's own uploads of this run stay its own to
// resume, rename and delete until they are confirmed.
TEST(SharedFilesystem, UploadsAndChangesKeepConfirmedPicturesAndWhatWasThereBefore) {
    const std::string P = "IMG_0011.JPG", P1 = "IMG_0011_1.JPG", P2 = "IMG_0011_2.JPG";
    struct Case {
        const char* what;
        std::map<std::string, std::string> before;    // the folder at the start, by path below the root
        std::map<std::string, std::string> uploaded;  // then stored through the service (STOR)
        std::vector<std::string> confirmed;           // names the history has confirmed
        std::vector<std::string> gone;                // of those, the ones taken out of the folder since
        std::vector<Step> steps;
        int reply;                                 // to the last step
        std::map<std::string, std::string> after;  // the whole folder afterwards
        std::string heard;                         // the path the steps made the listener hear of, if any
        bool second_connection = false;            // the steps come on a connection of their own
    };
    const Case cases[] = {
        {"the same bytes again change nothing",
         {{P, kA}},
         {},
         {P},
         {},
         {{"STOR " + P, kA}},
         226,
         {{P, kA}},
         "/" + P},
        {"other bytes are a picture of their own",
         {{P, kA}},
         {},
         {P},
         {},
         {{"STOR " + P, kB}},
         226,
         {{P, kA}, {P1, kB}},
         "/" + P1},
        {"the numbered name is the first free one",
         {{P, kA}, {P1, kOwn}},
         {},
         {P},
         {},
         {{"STOR " + P, kB}},
         226,
         {{P, kA}, {P1, kOwn}, {P2, kB}},
         "/" + P2},
        {"a confirmed name of other bytes is passed over though its file is gone",
         {{P, kA}, {P1, kOwn}},
         {},
         {P, P1},
         {P1},
         {{"STOR " + P, kB}},
         226,
         {{P, kA}, {P2, kB}},
         "/" + P2},
        {"bytes already kept beside the picture are that copy",
         {{P, kA}, {P1, kB}},
         {},
         {P, P1},
         {},
         {{"STOR " + P, kB}},
         226,
         {{P, kA}, {P1, kB}},
         "/" + P1},
        {"the picture's own bytes put it back where it went missing",
         {{P, kA}},
         {},
         {P},
         {P},
         {{"STOR " + P, kA}},
         226,
         {{P, kA}},
         "/" + P},
        {"in a folder, beside the picture there",
         {{"DCIM/" + P, kA}},
         {},
         {"DCIM/" + P},
         {},
         {{"STOR DCIM/" + P, kB}},
         226,
         {{"DCIM/", ""}, {"DCIM/" + P, kA}, {"DCIM/" + P1, kB}},
         "/DCIM/" + P1},
        // The camera's own upload, confirmed: a resume goes on aside.
        {"a resumed upload that ends the picture changes nothing",
         {},
         {{P, kA}},
         {P},
         {},
         {{"REST 8", {}}, {"STOR " + P, kA.substr(8)}},
         226,
         {{P, kA}},
         "/" + P},
        {"a part taken for complete when the link broke, resumed: the whole picture beside it",
         {},
         {{P, kA.substr(0, 8)}},
         {P},
         {},
         {{"REST 8", {}}, {"STOR " + P, kA.substr(8)}},
         226,
         {{P, kA.substr(0, 8)}, {P1, kA}},
         "/" + P1},
        {"APPE of nothing more changes nothing",
         {},
         {{P, kA}},
         {P},
         {},
         {{"APPE " + P, ""}},
         226,
         {{P, kA}},
         "/" + P},
        {"APPE of more is the picture and more, kept apart from it",
         {},
         {{P, kA}},
         {P},
         {},
         {{"APPE " + P, " and more"}},
         226,
         {{P, kA}, {P1, kA + " and more"}},
         "/" + P1},
        {"a restart past the picture's end is refused",
         {},
         {{P, kA}},
         {P},
         {},
         {{"REST 99", {}}, {"STOR " + P, "x"}},
         554,
         {{P, kA}},
         ""},
        {"an aside file's name is no peer's",
         {{P, kA}},
         {},
         {P},
         {},
         {{"STOR .norvelle-0-1.upload", "x"}},
         550,
         {{P, kA}},
         ""},
        // Until it is confirmed, the upload is the camera's to go on with.
        {"an upload cut off by a reset resumes in place",
         {},
         {},
         {},
         {},
         {{"STOR " + P, kA.substr(0, 8), true}, {"REST 8", {}}, {"STOR " + P, kA.substr(8)}},
         226,
         {{P, kA}},
         "/" + P},
        {"an upload not yet confirmed is appended to in place",
         {},
         {{P, kA.substr(0, 8)}},
         {},
         {},
         {{"APPE " + P, kA.substr(8)}},
         226,
         {{P, kA}},
         "/" + P},
        {"an upload not yet confirmed is replaced in place",
         {},
         {{P, kOwn}},
         {},
         {},
         {{"STOR " + P, kA}},
         226,
         {{P, kA}},
         "/" + P},
        {"APPE of a new name makes the file", {}, {}, {}, {}, {{"APPE " + P, kA}}, 226, {{P, kA}}, "/" + P},
        {"a restart into a name nothing has is refused",
         {},
         {},
         {},
         {},
         {{"REST 8", {}}, {"STOR " + P, kA.substr(8)}},
         550,
         {},
         ""},
        {"another connection of the camera goes on with its upload",
         {},
         {{P, kA.substr(0, 8)}},
         {},
         {},
         {{"APPE " + P, kA.substr(8)}},
         226,
         {{P, kA}},
         "/" + P,
         true},
        {"a temporary file of the camera is deleted",
         {},
         {{"up.tmp", kOwn}},
         {},
         {},
         {{"DELE up.tmp", {}}},
         250,
         {},
         "",
         true},
        {"a folder the camera made holds its uploads and goes when it empties",
         {},
         {},
         {},
         {},
         {{"MKD DCIM", {}},
          {"MKD DCIM/100CANON", {}},
          {"STOR DCIM/100CANON/" + P, kA},
          {"MKD DCIM/EMPTY", {}},
          {"RMD DCIM/EMPTY", {}}},
         250,
         {{"DCIM/", ""}, {"DCIM/100CANON/", ""}, {"DCIM/100CANON/" + P, kA}},
         "/DCIM/100CANON/" + P},
        // Renames: the file moves beside the picture, or goes where its bytes are kept.
        {"a rename of other bytes keeps both",
         {{P, kA}},
         {{"up.tmp", kB}},
         {P},
         {},
         {{"RNFR up.tmp", {}}, {"RNTO " + P, {}}},
         250,
         {{P, kA}, {P1, kB}},
         "/" + P1},
        {"a rename of the same bytes ends with one copy",
         {{P, kA}},
         {{"up.tmp", kA}},
         {P},
         {},
         {{"RNFR up.tmp", {}}, {"RNTO " + P, {}}},
         250,
         {{P, kA}},
         "/" + P},
        {"a confirmed copy is not renamed, not even onto its picture's name",
         {{P, kA}, {P1, kB}},
         {},
         {P, P1},
         {},
         {{"RNFR " + P1, {}}, {"RNTO " + P, {}}},
         550,
         {{P, kA}, {P1, kB}},
         ""},
        {"a confirmed picture is not renamed, not even onto itself",
         {},
         {{P, kA}},
         {P},
         {},
         {{"RNFR " + P, {}}, {"RNTO " + P, {}}},
         550,
         {{P, kA}},
         ""},
        {"a temporary name renamed onto the camera's own unconfirmed upload replaces it",
         {},
         {{P, kOwn}, {"up.tmp", kA}},
         {},
         {},
         {{"RNFR up.tmp", {}}, {"RNTO " + P, {}}},
         250,
         {{P, kA}},
         "/" + P},
        {"a temporary name renamed onto a file that was there goes beside it",
         {{P, kOwn}},
         {{"up.tmp", kA}},
         {},
         {},
         {{"RNFR up.tmp", {}}, {"RNTO " + P, {}}},
         250,
         {{P, kOwn}, {P1, kA}},
         "/" + P1},
        // What was there before the start is no peer's.
        {"a file that was there is not downloaded",
         {{P, kOwn}},
         {},
         {},
         {},
         {{"RETR " + P, ""}},
         550,
         {{P, kOwn}},
         ""},
        {"nor is a picture of this run", {}, {{P, kA}}, {}, {}, {{"RETR " + P, ""}}, 550, {{P, kA}}, ""},
        {"an upload onto a file that was there goes beside it",
         {{P, kOwn}},
         {},
         {},
         {},
         {{"STOR " + P, kA}},
         226,
         {{P, kOwn}, {P1, kA}},
         "/" + P1},
        {"a file that was there is not resumed",
         {{P, kA.substr(0, 8)}},
         {},
         {},
         {},
         {{"REST 8", {}}, {"STOR " + P, kA.substr(8)}},
         550,
         {{P, kA.substr(0, 8)}},
         ""},
        {"a file that was there is not appended to",
         {{P, kA.substr(0, 8)}},
         {},
         {},
         {},
         {{"APPE " + P, kA.substr(8)}},
         550,
         {{P, kA.substr(0, 8)}},
         ""},
        {"a file that was there is not deleted",
         {{P, kOwn}},
         {},
         {},
         {},
         {{"DELE " + P, {}}},
         550,
         {{P, kOwn}},
         ""},
        {"a confirmed picture of this run is not deleted",
         {},
         {{P, kA}},
         {P},
         {},
         {{"DELE " + P, {}}},
         550,
         {{P, kA}},
         ""},
        {"a file that was there is not renamed",
         {{P, kOwn}},
         {},
         {},
         {},
         {{"RNFR " + P, {}}, {"RNTO hidden.tmp", {}}},
         550,
         {{P, kOwn}},
         ""},
        {"a folder that was there is not removed",
         {{"Private/", ""}},
         {},
         {},
         {},
         {{"RMD Private", {}}},
         550,
         {{"Private/", ""}},
         ""},
        {"a folder that was there is not renamed",
         {{"Private/", ""}},
         {},
         {},
         {},
         {{"RNFR Private", {}}, {"RNTO .hidden", {}}},
         550,
         {{"Private/", ""}},
         ""},
        // Names that would run a program are refused before the disk is touched.
        {"a program is not stored", {}, {}, {}, {}, {{"STOR setup.exe", kA}}, 553, {}, ""},
        {"nor a folder named like one", {}, {}, {}, {}, {{"MKD Photos.app", {}}}, 553, {}, ""},
        {"nor a temporary upload renamed into one",
         {},
         {{"up.tmp", kA}},
         {},
         {},
         {{"RNFR up.tmp", {}}, {"RNTO run.bat", {}}},
         553,
         {{"up.tmp", kA}},
         ""},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        Program program;
        Engine engine(Engine::defaults(), "", "", shared_filesystem(program));
        for (const auto& [name, bytes] : k.before) plant(engine.root(), name, bytes);
        RawClient c(engine.port());
        c.read_reply();
        c.login();
        for (const auto& [name, bytes] : k.uploaded) ASSERT_EQ(run_step(c, {"STOR " + name, bytes}), 226);
        for (const auto& name : k.confirmed) confirm(program, engine.root(), name);
        for (const auto& name : k.gone) fs::remove(engine.root() / name);
        const std::size_t heard_before = engine.listener().snapshot().size();
        std::optional<RawClient> other;
        if (k.second_connection) {
            other.emplace(engine.port());
            other->read_reply();
            other->login();
        }
        RawClient& steps = other ? *other : c;
        int reply = 0;
        for (const auto& step : k.steps) reply = run_step(steps, step);
        EXPECT_EQ(reply, k.reply);
        EXPECT_EQ(files_below(engine.root()), k.after);
        std::vector<std::string> heard;
        const auto events = engine.listener().snapshot();
        for (std::size_t i = heard_before; i < events.size(); ++i)
            if (events[i].kind == EventKind::UploadCompleted || events[i].kind == EventKind::RenameCompleted)
                heard.push_back(events[i].path);
        EXPECT_EQ(heard, k.heard.empty() ? std::vector<std::string>{} : std::vector<std::string>{k.heard});
        EXPECT_TRUE(no_notes(program));
    }
}

// An upload written aside and cut off leaves nothing: no file, no note.
TEST(SharedFilesystem, ACutOffUploadWrittenAsideLeavesNothing) {
    Program program;
    Engine engine(Engine::defaults(), "", "", shared_filesystem(program));
    write_file(engine.root() / "IMG_0011.JPG", kA);
    confirm(program, engine.root(), "IMG_0011.JPG");
    RawClient c(engine.port());
    c.read_reply();
    c.login();
    const int d = c.pasv_connect();
    ASSERT_GE(d, 0);
    EXPECT_EQ(c.command("STOR IMG_0011.JPG").code, 150);
    const std::string part = random_bytes(256 << 10);
    ASSERT_EQ(send(d, part.data(), part.size(), MSG_NOSIGNAL), (ssize_t)part.size());
    // The link breaks: a reset, not the end of the file.
    const linger reset{1, 0};
    ::setsockopt(d, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    ::close(d);
    EXPECT_EQ(c.read_reply().code, 426);
    EXPECT_EQ(files_below(engine.root()), (std::map<std::string, std::string>{{"IMG_0011.JPG", kA}}));
    EXPECT_TRUE(no_notes(program));
    EXPECT_TRUE(engine.listener().paths(EventKind::UploadCompleted).empty());
}

// What a crash left aside is found from the notes and removed; nothing else
// is, whatever a note says.
TEST(AsideUploads, LeftoversOfEarlierRunsGoAndNothingElse) {
    TempDir tmp;
    const fs::path root = tmp.path() / "root", notes = tmp.path() / "notes";
    write_file(root / "DCIM" / "IMG_0001.JPG", kA);
    AsideUploads crashed(notes);
    auto left = crashed.take(root, "/DCIM");  // its file was being written
    auto placed = crashed.take(root, "/");    // its file had its picture's name already
    auto elsewhere = crashed.take(tmp.path() / "unplugged", "/");
    ASSERT_TRUE(left && placed && elsewhere);
    write_file(root / left->ftp_path.substr(1), "part of an upload");
    // A note that names a picture is not followed.
    write_file(notes / "0000000000000000-1", root.string() + std::string(1, '\0') + "/DCIM/IMG_0001.JPG");

    AsideUploads next(notes);
    auto running = next.take(root, "/");  // an upload of this run, under way
    ASSERT_TRUE(running.has_value());
    write_file(root / running->ftp_path.substr(1), "being written");
    next.remove_leftovers();

    EXPECT_EQ(files_below(root),
              (std::map<std::string, std::string>{
                  {"DCIM/", ""}, {"DCIM/IMG_0001.JPG", kA}, {running->ftp_path.substr(1), "being written"}}));
    std::set<fs::path> kept;
    for (const auto& e : fs::directory_iterator(notes)) kept.insert(e.path());
    EXPECT_EQ(kept, (std::set<fs::path>{elsewhere->note, running->note}));
    EXPECT_TRUE(AsideUploads::is_aside_name(ftpd::ftp_basename(left->ftp_path)));
    EXPECT_FALSE(norvelle::is_supported_file(left->ftp_path));
}

// Uploads cut off in place are noted so a camera may go on with them after a
// restart; a later start reads only the notes of its own destination and lets
// the others go (the destination changed since).
TEST(AsideUploads, CutUploadsAreNotedPerDestinationUntilForgotten) {
    TempDir tmp;
    const fs::path root = tmp.path() / "root", other = tmp.path() / "other";
    const fs::path notes = tmp.path() / "data" / norvelle::kAsideNotesFolder;
    {
        AsideUploads run(notes);
        run.note_cut(root, "/DCIM/IMG_0001.JPG");
        run.note_cut(root, "/DCIM/IMG_0002.JPG");
        run.note_cut(root, "/DCIM/IMG_0002.JPG");  // cut again: one note
        run.note_cut(other, "/IMG_0003.JPG");
        run.forget_cut(root, "/DCIM/IMG_0001.JPG");
    }
    AsideUploads next(notes);
    EXPECT_EQ(next.cut_below(root), std::vector<std::string>{"/DCIM/IMG_0002.JPG"});
    // Its notes stay for the start after; the other destination's went.
    EXPECT_EQ(next.cut_below(root), std::vector<std::string>{"/DCIM/IMG_0002.JPG"});
    EXPECT_EQ(next.cut_below(other), std::vector<std::string>{});
    EXPECT_EQ(next.cut_below(root), std::vector<std::string>{});
}
