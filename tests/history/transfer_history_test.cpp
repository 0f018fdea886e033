// The transfer history: the database and the refusal of damaged ones, the
// JSON file of earlier versions and its carrying over, a write that fails,
// and reading a file as one version.
#include "history/transfer_history.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <fstream>
#include <functional>
#include <optional>
#include <thread>

#include "failing_disk.hpp"
#include "support/eventually.hpp"
#include "support/run_task.hpp"
#include "support/temp_dir.hpp"

using namespace norvelle;
using namespace norvelle::test;
namespace fs = std::filesystem;

namespace {

// Checks the history on two levels: parse and serialize directly on text and record maps, and a
// loaded history working in a temporary folder. Tests that change records call confirm first,
// since marks and reservations need an existing record whose size and hash match. They then
// compare up to three views of the outcome: the record returned, the map as lookup shows it, and
// what a second load reads from the file. The snapshot tests run tasks to their end on the
// fixture's runtime and compare the result with the file's content and stat.
const FileVersion kV1{10, 1700000000, 100, 0x1111};
// Differs from kV1 in size and hash as well as time, so confirming it after kV1 counts as new
// content and not as a touched file.
const FileVersion kV2{11, 1700000001, 200, 0x2222};
const Reservation kRes{EndpointId{"station.local", 2121, "cam"}, "IMG_0001.jpg"};

class History : public ::testing::Test {
  protected:
    rt::Runtime runtime{1, 2};
    TempDir dir;
    fs::path file() const { return dir / kHistoryFileName; }
    fs::path log_file() const { return dir / (std::string(kHistoryFileName) + "-wal"); }
    fs::path json() const { return dir / kHistoryJsonName; }
    std::shared_ptr<TransferHistory> load() {
        auto h = TransferHistory::load(dir.path(), runtime.blocking_pool());
        EXPECT_TRUE(h) << (h ? "" : h.error().message);
        return h ? *h : nullptr;
    }
    Record lookup(TransferHistory& h, const fs::path& p) {
        auto r = h.lookup(p);
        EXPECT_TRUE(r && *r);
        return r && *r ? **r : Record{};
    }
};

// A JSON history of n records in the layout earlier versions wrote, every
// third one unfinished and every other one reserved.
TransferHistory::Records many_records(std::size_t n) {
    TransferHistory::Records records;
    for (std::size_t i = 0; i < n; ++i) {
        Record r{FileVersion{1000 + i, 1'765'000'000 + i, static_cast<std::uint32_t>(i * 100), i * 7919},
                 true, true, i % 3 != 0, std::nullopt};
        if (i % 2) r.reservation = Reservation{kRes.endpoint, "IMG_" + std::to_string(i) + ".jpg"};
        records.emplace("/home/photographer/Pictures/DCIM/IMG_" + std::to_string(100000 + i) + ".CR3", r);
    }
    return records;
}

// When the file was last written, to the nanosecond.
std::pair<long, long> written_at(const fs::path& p) {
    // Zeroed first, so a path that cannot be read gives {0, 0} rather than stray values.
    struct stat st {};
    ::stat(p.c_str(), &st);
    return {st.st_mtim.tv_sec, st.st_mtim.tv_nsec};
}

}  // namespace

// Compares the text byte for byte, which pins the order of members, the absence of white space and
// an explicit null for no reservation. The hash 18446744073709551615 is the largest 64-bit value;
// passing through a double would round it, so it must be written and read as an integer.
TEST(HistoryFormat, WritesTheExactCompactLayout) {
    TransferHistory::Records records;
    records[fs::path("/pics/a \"b\"\\c.CR3")] =
        Record{FileVersion{1, 2, 3, 18446744073709551615ULL}, true, false, false, std::nullopt};
    records[fs::path("/pics/d.jpg")] = Record{FileVersion{4, 5, 6, 7}, true, true, true, kRes};
    auto text = TransferHistory::serialize(records);
    ASSERT_TRUE(text);
    EXPECT_EQ(
        *text,
        R"({"/pics/a \"b\"\\c.CR3":{"version":{"size":1,"modified_secs":2,"modified_nanos":3,)"
        R"("hash":18446744073709551615},"ftp_confirmed":true,"receive_logged":false,"processed":false,)"
        R"("reservation":null},"/pics/d.jpg":{"version":{"size":4,"modified_secs":5,"modified_nanos":6,)"
        R"("hash":7},"ftp_confirmed":true,"receive_logged":true,"processed":true,"reservation":{"endpoint":)"
        R"({"host":"station.local","port":2121,"username":"cam"},"filename":"IMG_0001.jpg"}}})");
    auto back = TransferHistory::parse(*text);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, records);
}

// A file as earlier versions wrote it, byte for byte: compact, text other than
// ASCII as UTF-8, every control character as \u00XX.
TEST(HistoryFormat, FilesOfEarlierVersionsLoadAndAreWrittenBackAlike) {
    const std::string earlier =
        R"({"/写真/\"引用\"\\a.CR3":{"version":{"size":18446744073709551615,"modified_secs":18446744073709551615,)"
        R"("modified_nanos":4294967295,"hash":0},"ftp_confirmed":true,"receive_logged":true,"processed":false,)"
        R"("reservation":{"endpoint":{"host":"ビューア.local","port":65535,"username":"カメラ"},)"
        R"("filename":"新規\"1\".jpg"}},"/写真/tab\u0009nl\u000aus\u001f.jpg":{"version":{"size":0,)"
        R"("modified_secs":0,"modified_nanos":0,"hash":1},"ftp_confirmed":false,"receive_logged":false,)"
        R"("processed":false,"reservation":null}})";
    TransferHistory::Records expected;
    // The numbers sit at the top of their fields' ranges. For modified_nanos only the 32-bit width
    // counts here: 4294967295 is accepted although a second has just 1000000000 nanoseconds.
    expected[fs::path("/写真/\"引用\"\\a.CR3")] =
        Record{FileVersion{UINT64_MAX, UINT64_MAX, UINT32_MAX, 0}, true, true, false,
               Reservation{EndpointId{"ビューア.local", 65535, "カメラ"}, "新規\"1\".jpg"}};
    expected[fs::path("/写真/tab\tnl\nus\x1f.jpg")] =
        Record{FileVersion{0, 0, 0, 1}, false, false, false, std::nullopt};

    auto parsed = TransferHistory::parse(earlier);
    ASSERT_TRUE(parsed) << parsed.error().message;
    EXPECT_EQ(*parsed, expected);
    // The same bytes again, but for the control characters that JSON has a
    // short escape for; the reader of every version takes both forms.
    std::string now = earlier;
    now.replace(now.find(R"(\u0009)"), 6, R"(\t)");
    now.replace(now.find(R"(\u000a)"), 6, R"(\n)");
    EXPECT_EQ(*TransferHistory::serialize(expected), now);
}

TEST_F(History, SavedRecordsLoadAsTheyWere) {
    std::string every_control;
    // Starts at 1 because a path cannot contain a zero byte; this gives the 31 characters 0x01 to
    // 0x1f.
    for (char c = 1; c < 0x20; ++c) every_control += c;
    const fs::path name = "/写真/「" + every_control + "\"\\\x7f」.CR3";
    const FileVersion huge{UINT64_MAX, UINT64_MAX - 1, 999'999'999, UINT64_MAX};
    const Reservation odd{EndpointId{"ビューア", 65535, "\"" + every_control},
                          "名前\\" + every_control + ".jpg"};

    auto h = load();
    ASSERT_TRUE(h->confirm(name, huge, true));
    // The reservation is matched by size and hash alone; no modification time is passed.
    auto reserved = h->reserve(name, huge.size, huge.hash, odd);
    ASSERT_TRUE(reserved) << reserved.error().message;
    EXPECT_EQ(*reserved, (Record{huge, true, false, false, odd}));
    // Read through a fresh load, so the names have gone through writing, escaping and parsing, and
    // do not merely come from memory.
    EXPECT_EQ(lookup(*load(), name), *reserved);
}

TEST(HistoryFormat, RefusesPathsThatAreNotText) {
    TransferHistory::Records records;
    // The byte 0xff never occurs in UTF-8. JSON text must be Unicode, so such a path has no form
    // in the file, and the whole serialization fails rather than dropping the one record.
    records[fs::path("/pics/\xff.jpg")] = Record{};
    auto text = TransferHistory::serialize(records);
    ASSERT_FALSE(text);
    EXPECT_EQ(text.error().message, "path contains invalid UTF-8 characters");
}

TEST(HistoryFormat, DamagedFilesAreRefused) {
    const std::string good_version = R"("version":{"size":1,"modified_secs":2,"modified_nanos":3,"hash":4})";
    const std::string marks = R"("ftp_confirmed":true,"receive_logged":false,"processed":false)";
    // An empty file counts as damaged, unlike an absent one, which loads as an empty history.
    // Several numbers lie just outside their field: 18446744073709551616 is 2^64, 4294967296 is
    // 2^32 and the port 65536 is 2^16. They must be refused, since wrapping would turn each of
    // them into 0. Known members may not repeat, and content after the closing brace is refused
    // too.
    const std::string cases[] = {
        "",
        "   \n",
        "[]",
        "null",
        R"({"/a":{)" + good_version + R"(,"ftp_confirmed":true,"receive_logged":false}})",  // no processed
        R"({"/a":{)" + good_version + "," + marks + R"(,"processed":true}})",               // member twice
        R"({"/a":{)" + good_version + "," + good_version + "," + marks + "}}",              // version twice
        R"({"/a":{)" + good_version + R"(,"ftp_confirmed":"yes","receive_logged":false,"processed":false}})",
        R"({"/a":{"version":{"size":-1,"modified_secs":2,"modified_nanos":3,"hash":4},)" + marks + "}}",
        R"({"/a":{"version":{"size":1.5,"modified_secs":2,"modified_nanos":3,"hash":4},)" + marks + "}}",
        R"({"/a":{"version":{"size":18446744073709551616,"modified_secs":2,"modified_nanos":3,"hash":4},)" +
            marks + "}}",
        R"({"/a":{"version":{"size":1,"modified_secs":2,"modified_nanos":4294967296,"hash":4},)" + marks +
            "}}",
        R"({"/a":{"version":{"size":1,"modified_secs":2,"hash":4},)" + marks + "}}",
        R"({"/a":{)" + good_version + "," + marks +
            R"(,"reservation":{"endpoint":{"host":"h","port":65536,"username":""},"filename":"f"}}})",
        R"({"/a":{)" + good_version + "," + marks + R"(,"reservation":{"filename":"f"}}})",
        R"({"/a":{)" + good_version + "," + marks + "}} x",
        R"({"/a":{)" + good_version + "," + marks + "}",
        R"({"/a":7})",
    };
    // ASSERT stops at the first text that is wrongly accepted, because there would be no error to
    // read on the next line.
    for (const auto& text : cases) {
        auto parsed = TransferHistory::parse(text);
        ASSERT_FALSE(parsed) << text;
        EXPECT_EQ(parsed.error().message, kHistoryDamaged) << text;
    }
}

TEST(HistoryFormat, ToleratesWhatAnOlderOrHandEditedFileMayHold) {
    const std::string v = R"("version":{"size":1,"modified_secs":2,"modified_nanos":3,"hash":4})";
    const std::string marks = R"("ftp_confirmed":true,"receive_logged":false,"processed":false)";
    // Extra members, no reservation, null reservation, white space around, and the
    // last of two records for one path wins.
    const std::string text = "\n {\"/a\":{" + v + "," + marks + R"(,"note":"x","note":"y"},)" + R"("/b":{)" +
                             v + "," + marks + R"(,"reservation":null},)" + R"("/b":{)" + v +
                             R"(,"ftp_confirmed":false,"receive_logged":true,"processed":true}} )";
    auto parsed = TransferHistory::parse(text);
    ASSERT_TRUE(parsed) << parsed.error().message;
    // Three records in the text give two entries, as both "/b" records share one key.
    ASSERT_EQ(parsed->size(), 2u);
    EXPECT_TRUE(parsed->at("/a").ftp_confirmed);
    EXPECT_FALSE(parsed->at("/a").reservation);
    // The first "/b" is confirmed and unprocessed, the last one the reverse. Checking both marks
    // shows that the last record replaces the first whole instead of being merged with it.
    EXPECT_FALSE(parsed->at("/b").ftp_confirmed);
    EXPECT_TRUE(parsed->at("/b").processed);
}

TEST_F(History, ADamagedJsonFileRefusesTheStartAndStaysUntouched) {
    const std::string damaged = R"({"/a":{"version":{}}})";
    write_file(json(), damaged);
    auto h = TransferHistory::load(dir.path(), runtime.blocking_pool());
    ASSERT_FALSE(h);
    EXPECT_EQ(h.error().message, kHistoryDamaged);
    EXPECT_EQ(read_file(json()), damaged);
    // Nothing was made from it, and nothing half-made stays.
    std::vector<fs::path> left;
    for (const auto& entry : fs::directory_iterator(dir.path())) left.push_back(entry.path().filename());
    EXPECT_EQ(left, std::vector<fs::path>{kHistoryJsonName});
}

// The upgrade: names in Japanese and with escapes, reservations, every mark;
// once carried over, the JSON file is kept aside byte for byte and never read again.
TEST_F(History, TheJsonHistoryIsCarriedOverOnceAndKeptAside) {
    TransferHistory::Records records = many_records(50);
    records[fs::path("/写真/「引用」\"a\"\\b\ttab.CR3")] =
        Record{FileVersion{UINT64_MAX, UINT64_MAX, 999'999'900, UINT64_MAX}, true, true, false,
               Reservation{EndpointId{"ビューア.local", 65535, "カメラ"}, "新規\"1\"\\.jpg"}};
    records[fs::path("/写真/未確認.jpg")] =
        Record{FileVersion{1, 2, 3, 4}, false, false, false, std::nullopt};
    const std::string text = *TransferHistory::serialize(records);
    write_file(json(), text);

    auto h = load();
    ASSERT_TRUE(h);
    EXPECT_FALSE(fs::exists(json()));
    EXPECT_EQ(read_file(dir / kHistoryImportedName), text);
    auto stored = TransferHistory::read_records(dir.path());
    ASSERT_TRUE(stored) << stored.error().message;
    EXPECT_EQ(*stored, records);
    auto unfinished = h->unfinished_paths("/");
    ASSERT_TRUE(unfinished);
    std::vector<fs::path> expected;
    for (const auto& [path, r] : records)
        if (r.ftp_confirmed && !r.processed) expected.push_back(path);
    EXPECT_EQ(*unfinished, expected);

    // A change after the upgrade is what the next start sees; a JSON file that
    // shows up again is not read over the database, and an earlier one kept aside stays.
    ASSERT_TRUE(h->mark_processed("/写真/「引用」\"a\"\\b\ttab.CR3", UINT64_MAX, UINT64_MAX));
    h.reset();
    write_file(json(), "{}");
    auto again = load();
    EXPECT_TRUE(lookup(*again, "/写真/「引用」\"a\"\\b\ttab.CR3").processed);
    EXPECT_EQ(read_file(dir / kHistoryImportedName), text);
    EXPECT_EQ(read_file(dir / "transfer-history.imported-2.json"), "{}");
}

TEST_F(History, AnImportCutOffByACrashIsDoneAgainFromTheJsonFile) {
    const auto records = many_records(20'000);
    const std::string text = *TransferHistory::serialize(records);
    write_file(json(), text);
    // Each child is killed as soon as its import shows one stage on the disk:
    // its new database begun, its records committed there (being read back),
    // the database placed under its name, the JSON file moved aside.
    auto temp_of = [&](pid_t pid) -> std::optional<std::uintmax_t> {
        const std::string prefix = "transfer-history." + std::to_string(pid) + "-";
        for (const auto& entry : fs::directory_iterator(dir.path())) {
            const std::string name = entry.path().filename().string();
            if (name.starts_with(prefix) && name.ends_with(".tmp")) return fs::file_size(entry.path());
        }
        return std::nullopt;
    };
    const std::function<bool(pid_t)> stages[] = {
        [&](pid_t pid) { return temp_of(pid).has_value(); },
        [&](pid_t pid) { return temp_of(pid).value_or(0) > 0; },
        [&](pid_t) { return fs::exists(file()); },
        [&](pid_t) { return fs::exists(dir / kHistoryImportedName); },
    };
    int placed = 0, cut = 0;
    for (std::size_t round = 0; round < std::size(stages); ++round) {
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // The child imports while the parent kills it; it never leaves by itself.
            rt::Runtime own(1, 1);
            (void)TransferHistory::load(dir.path(), own.blocking_pool());
            ::pause();
            ::_exit(0);
        }
        EXPECT_TRUE(eventually([&] { return stages[round](child); }, std::chrono::seconds(60))) << round;
        ::kill(child, SIGKILL);
        int status = 0;
        ::waitpid(child, &status, 0);
        // Either no database and the JSON file in place, or both whole.
        (fs::exists(file()) ? placed : cut) += 1;
        if (fs::exists(file())) {
            auto stored = TransferHistory::read_records(dir.path());
            ASSERT_TRUE(stored) << round << ": " << stored.error().message;
            EXPECT_EQ(stored->size(), records.size()) << round;
        } else {
            EXPECT_EQ(read_file(json()), text) << round;
        }
        if (!fs::exists(file())) continue;
        // Back to before the upgrade for the next round.
        fs::remove(file());
        fs::remove(log_file());
        fs::remove(dir / (std::string(kHistoryFileName) + "-shm"));
        if (!fs::exists(json())) fs::rename(dir / kHistoryImportedName, json());
    }
    std::printf("[import killed] %d children cut off before the database was placed, %d after\n", cut,
                placed);
    // A child may run ahead of its kill, never behind: the two last stages
    // always find the database placed.
    EXPECT_GE(cut, 1);
    EXPECT_GE(placed, 2);
    auto h = load();
    ASSERT_TRUE(h);
    auto stored = TransferHistory::read_records(dir.path());
    ASSERT_TRUE(stored);
    EXPECT_EQ(*stored, records);
    // What the killed children left half-made is gone.
    for (const auto& entry : fs::directory_iterator(dir.path()))
        EXPECT_EQ(entry.path().filename().string().find(".tmp"), std::string::npos) << entry.path();
}

// A file SQLite cannot read, or a sound database that is not this program's
// history, refuses the start with the file's path and is left byte for byte.
TEST_F(History, DamagedOrForeignDatabasesRefuseTheStartAndStayAsTheyWere) {
    write_file(json(), *TransferHistory::serialize(many_records(5'000)));
    ASSERT_TRUE(load());
    const std::string good = read_file(file());
    ASSERT_GT(good.size(), 100'000u);
    std::string random_bytes(good.size(), '\0');
    std::uint64_t x = 0x9e3779b97f4a7c15ULL;
    for (auto& c : random_bytes) {
        x ^= x << 13, x ^= x >> 7, x ^= x << 17;
        c = static_cast<char>(x);
    }
    const fs::path foreign_file = dir / "foreign.db";
    {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(foreign_file.c_str(), &db), SQLITE_OK);
        ASSERT_EQ(sqlite3_exec(db, "CREATE TABLE photos (name TEXT PRIMARY KEY, taken INTEGER)", nullptr,
                               nullptr, nullptr),
                  SQLITE_OK);
        sqlite3_close(db);
    }
    std::string ours_changed = good;  // this program's layout under another program's mark
    ours_changed[68] ^= 1;
    const struct {
        const char* name;
        std::string bytes;
    } cases[] = {
        {"truncated", good.substr(0, good.size() / 2)},
        {"cut inside its first page", good.substr(0, 60)},
        {"random bytes", random_bytes},
        {"empty", ""},
        {"another program's database", read_file(foreign_file)},
        {"another program's mark", ours_changed},
    };
    fs::remove(log_file());
    for (const auto& c : cases) {
        write_file(file(), c.bytes);
        auto h = TransferHistory::load(dir.path(), runtime.blocking_pool());
        ASSERT_FALSE(h) << c.name;
        EXPECT_EQ(h.error().message, std::string(kHistoryDamaged) + ": " + file().string()) << c.name;
        EXPECT_EQ(read_file(file()), c.bytes) << c.name;
        EXPECT_TRUE(!fs::exists(log_file()) || fs::file_size(log_file()) == 0) << c.name;
    }
}

// Damage that opening cannot see, in a page of a large history: found when a
// call reads it, and from then on every call refuses, so nothing is written.
TEST_F(History, APageDamagedInTheMiddleIsFoundInUseAndEndsAllWork) {
    const auto records = many_records(20'000);
    write_file(json(), *TransferHistory::serialize(records));
    ASSERT_TRUE(load());
    std::string bytes = read_file(file());
    const std::size_t pages = bytes.size() / 4096;
    for (std::size_t i = 0; i < 4096; ++i) bytes[pages / 2 * 4096 + i] = static_cast<char>(0xa5);
    write_file(file(), bytes);

    auto h = load();
    ASSERT_TRUE(h);
    const std::string damaged = std::string(kHistoryDamaged) + ": " + file().string();
    std::size_t read = 0;
    std::string first_failure;
    for (const auto& [path, r] : records) {
        auto found = h->lookup(path);
        if (!found) {
            first_failure = found.error().message;
            break;
        }
        ++read;
    }
    EXPECT_EQ(first_failure, damaged);
    EXPECT_LT(read, records.size());
    for (auto refused :
         {h->confirm("/p/new.cr3", kV1, true).error().message,
          h->lookup(records.begin()->first).error().message, h->unfinished_paths("/").error().message})
        EXPECT_EQ(refused, damaged);
    h.reset();
    EXPECT_EQ(read_file(file()), bytes);
}

TEST_F(History, OpeningMakesAnEmptyHistoryAndChangesLoadAsTheyWere) {
    auto h = load();
    ASSERT_TRUE(h);
    EXPECT_TRUE(fs::exists(file()));
    EXPECT_FALSE(*h->lookup("/pics/a.jpg"));
    ASSERT_TRUE(h->confirm("/pics/a.jpg", kV1, true));
    ASSERT_TRUE(h->mark_receive_logged("/pics/a.jpg", kV1.size, kV1.hash));
    ASSERT_TRUE(h->mark_processed("/pics/a.jpg", kV1.size, kV1.hash));
    // Spellings that name the same path as components name the same record.
    EXPECT_TRUE(lookup(*h, "/pics//a.jpg").processed);
    auto again = load();
    EXPECT_EQ(lookup(*again, "/pics/a.jpg"), (Record{kV1, true, true, true, std::nullopt}));
    for (const auto& entry : fs::directory_iterator(dir.path()))
        EXPECT_NE(entry.path().extension(), ".tmp") << entry.path();
}

TEST_F(History, ConfirmKeepsMarksForTheSameContentAndStartsAfreshForNewContent) {
    auto h = load();
    ASSERT_TRUE(h->confirm("/p/a.cr3", kV1, true));
    ASSERT_TRUE(h->mark_receive_logged("/p/a.cr3", kV1.size, kV1.hash));
    ASSERT_TRUE(h->reserve("/p/a.cr3", kV1.size, kV1.hash, kRes));

    FileVersion touched = kV1;  // same bytes, new time
    touched.modified_secs += 60;
    // Size and hash decide whether the content is the same, not the time. The record takes the new
    // time but keeps its marks and reservation, and passing false does not withdraw the earlier
    // FTP confirmation.
    ASSERT_TRUE(h->confirm("/p/a.cr3", touched, false));
    EXPECT_EQ(lookup(*h, "/p/a.cr3"), (Record{touched, true, true, false, kRes}));

    // With another size and hash the old marks and the reservation no longer apply, so the record
    // starts again with just the confirmation passed in, here false.
    ASSERT_TRUE(h->confirm("/p/a.cr3", kV2, false));
    EXPECT_EQ(lookup(*h, "/p/a.cr3"), (Record{kV2, false, false, false, std::nullopt}));
}

TEST_F(History, MarksForAnotherVersionChangeNothingButStillSave) {
    auto h = load();
    ASSERT_TRUE(h->confirm("/p/a.cr3", kV1, true));
    const Record before = lookup(*h, "/p/a.cr3");
    const auto written = written_at(log_file());
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    for (auto marked : {h->mark_processed("/p/a.cr3", kV1.size, kV1.hash + 1),
                        h->mark_receive_logged("/p/a.cr3", kV1.size + 1, kV1.hash),
                        h->reserve("/p/a.cr3", kV2.size, kV2.hash, kRes)}) {
        ASSERT_TRUE(marked);
        EXPECT_EQ(*marked, before);  // the record as it stands: unchanged
    }
    EXPECT_EQ(lookup(*h, "/p/a.cr3"), before);
    const auto saved_at = written_at(log_file());
    EXPECT_NE(saved_at, written);  // written all the same

    // No record to give back for a path never confirmed, and nothing to save.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    auto missing = h->mark_processed("/p/missing.cr3", 1, 1);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message, kHistoryNoRecord);
    EXPECT_FALSE(*h->lookup("/p/missing.cr3"));
    EXPECT_EQ(written_at(log_file()), saved_at);
}

TEST_F(History, EachChangeReturnsTheRecordItSaved) {
    auto h = load();
    const fs::path p = "/p/a.cr3";
    // Kept as functions so that each change runs inside the loop and the file can be checked
    // before the next one. The first two confirm the same version, which shows that a later true
    // raises the mark that false left unset.
    const std::function<Result<Record>()> steps[] = {
        [&] { return h->confirm(p, kV1, false); },
        [&] { return h->confirm(p, kV1, true); },
        [&] { return h->mark_receive_logged(p, kV1.size, kV1.hash); },
        [&] { return h->reserve(p, kV1.size, kV1.hash, kRes); },
        [&] { return h->mark_processed(p, kV1.size, kV1.hash); },
        [&] { return h->confirm(p, kV2, false); },
    };
    // Entry i is the record after step i, so a new step needs its entry here at the same position.
    const Record expected[] = {
        {kV1, false, false, false, std::nullopt},
        {kV1, true, false, false, std::nullopt},
        {kV1, true, true, false, std::nullopt},
        {kV1, true, true, false, kRes},
        {kV1, true, true, true, kRes},
        {kV2, false, false, false, std::nullopt},
    };
    for (std::size_t i = 0; i < std::size(steps); ++i) {
        auto returned = steps[i]();
        ASSERT_TRUE(returned) << i;
        EXPECT_EQ(*returned, expected[i]) << i;
        EXPECT_EQ(lookup(*load(), p), expected[i]) << i;  // what the file now says
    }
}

TEST_F(History, AFailedWriteLeavesTheHistoryAsItWasAndTheNextOneWorks) {
    FailingDisk::install();
    auto h = load();
    ASSERT_TRUE(h->confirm("/p/a.cr3", kV1, true));
    const std::size_t refused_before = FailingDisk::refused();
    FailingDisk::fail_writes(true);
    auto marked = h->mark_processed("/p/a.cr3", kV1.size, kV1.hash);
    auto confirmed = h->confirm("/p/b.cr3", kV2, true);
    FailingDisk::fail_writes(false);
    EXPECT_GT(FailingDisk::refused(), refused_before);
    ASSERT_FALSE(marked);
    EXPECT_EQ(marked.error().message, kHistoryCannotSave);
    ASSERT_FALSE(confirmed);
    EXPECT_EQ(lookup(*h, "/p/a.cr3"), (Record{kV1, true, false, false, std::nullopt}));
    EXPECT_FALSE(*h->lookup("/p/b.cr3"));

    // The disk back, the next change is written, and a new opening reads
    // exactly what was written, nothing of the failed ones.
    ASSERT_TRUE(h->confirm("/p/c.cr3", kV2, true));
    auto again = load();
    EXPECT_FALSE(*again->lookup("/p/b.cr3"));
    EXPECT_FALSE(lookup(*again, "/p/a.cr3").processed);
    EXPECT_TRUE(lookup(*again, "/p/c.cr3").ftp_confirmed);
}

TEST_F(History, SaveOfAPathThatIsNotTextFailsAndIsUndone) {
    auto h = load();
    auto saved = h->confirm("/p/\xfe.cr3", kV1, true);
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().message, "path contains invalid UTF-8 characters");
    EXPECT_FALSE(*h->lookup("/p/\xfe.cr3"));

    // Nor a reservation's name: written, it would make the file unreadable.
    ASSERT_TRUE(h->confirm("/p/a.cr3", kV1, true));
    auto reserved = h->reserve("/p/a.cr3", kV1.size, kV1.hash, Reservation{kRes.endpoint, "\xfe.jpg"});
    ASSERT_FALSE(reserved);
    EXPECT_EQ(reserved.error().message, "record contains invalid UTF-8 characters");
    EXPECT_EQ(lookup(*h, "/p/a.cr3"), (Record{kV1, true, false, false, std::nullopt}));
    EXPECT_EQ(lookup(*load(), "/p/a.cr3"), (Record{kV1, true, false, false, std::nullopt}));
}

TEST_F(History, LoadRemovesOnlyLeftoverTemporaryFilesOfEndedProcesses) {
    // Process ids above any the system hands out stand for ended processes; this
    // process and process 1 run, and a save of theirs may own the file.
    const std::string own = std::to_string(::getpid());
    const std::vector<std::string> removed = {
        "transfer-history.99999998-0.tmp", "transfer-history.99999999-77.tmp",
        "transfer-history.99999999-77.tmp-journal", "transfer-history.99999999-78.tmp-wal",
        "transfer-history.previous.json.99999998-1.link"};
    const std::vector<std::string> kept = {"transfer-history." + own + "-3.tmp",
                                           "transfer-history.1-5.tmp",
                                           "transfer-history.previous.json." + own + "-4.link",
                                           "transfer-history." + own + "-3.tmp-journal",
                                           "transfer-history.x-1.tmp",
                                           "transfer-history.12.tmp",
                                           "other.99999998-0.tmp",
                                           "settings.json"};
    for (const auto& name : removed) write_file(dir / name, "x");
    for (const auto& name : kept) write_file(dir / name, "x");
    load();
    for (const auto& name : removed) EXPECT_FALSE(fs::exists(dir / name)) << name;
    for (const auto& name : kept) EXPECT_TRUE(fs::exists(dir / name)) << name;
}

// A path is unfinished when it is confirmed and not yet processed, and it counts at any depth
// below the folder. Compared as plain text, "/in" would also match "/inbox/c.cr3"; compared by
// component it does not.
TEST_F(History, UnfinishedPathsCompareWholeComponents) {
    auto h = load();
    ASSERT_TRUE(h->confirm("/in/a.cr3", kV1, true));
    ASSERT_TRUE(h->confirm("/in/sub/b.cr3", kV1, true));
    ASSERT_TRUE(h->confirm("/inbox/c.cr3", kV1, true));  // another folder that merely starts alike
    ASSERT_TRUE(h->confirm("/in/d.cr3", kV1, false));    // seen by the hot folder, not confirmed
    ASSERT_TRUE(h->confirm("/in/e.cr3", kV1, true));
    ASSERT_TRUE(h->mark_processed("/in/e.cr3", kV1.size, kV1.hash));
    auto paths = h->unfinished_paths("/in");
    ASSERT_TRUE(paths);
    EXPECT_EQ(*paths, (std::vector<fs::path>{"/in/a.cr3", "/in/sub/b.cr3"}));
    // With a trailing slash a path has an extra empty last component, which must not keep the
    // files below the folder from matching.
    EXPECT_EQ(*h->unfinished_paths("/in/"), *paths);
}

// For no bytes the function returns its starting value. The optional third argument replaces that
// start, so feeding the hash of "foo" into the call for "bar" gives the hash of "foobar"; a file
// can thus be hashed piece by piece.
TEST(Fnv1a, PublishedValues) {
    EXPECT_EQ(fnv1a("", 0), 0xcbf29ce484222325ULL);
    EXPECT_EQ(fnv1a("a", 1), 0xaf63dc4c8601ec8cULL);
    EXPECT_EQ(fnv1a("foobar", 6), 0x85944171f73967e8ULL);
    EXPECT_EQ(fnv1a("bar", 3, fnv1a("foo", 3)), fnv1a("foobar", 6));  // in chunks
}

TEST_F(History, SnapshotReadsTheWholeFileAsOneVersion) {
    auto h = load();
    // 3 << 20 is 3145728 bytes. Parentheses are needed, as braces would be read as a list of
    // characters.
    const std::string content(3 << 20, 'x');
    write_file(dir / "a.jpg", content);
    auto snap = run_task(runtime, h->snapshot(dir / "a.jpg"));
    ASSERT_TRUE(snap) << snap.error().message;
    EXPECT_EQ(snap->version.size, content.size());
    EXPECT_EQ(snap->version.hash, fnv1a(content.data(), content.size()));
    EXPECT_EQ(std::string(snap->bytes.begin(), snap->bytes.end()), content);
    struct stat st {};
    ::stat((dir / "a.jpg").c_str(), &st);
    EXPECT_EQ(snap->version.modified_secs, static_cast<std::uint64_t>(st.st_mtim.tv_sec));
    EXPECT_EQ(snap->version.modified_nanos, static_cast<std::uint32_t>(st.st_mtim.tv_nsec));

    // The version asked for alone must equal the one taken with the bytes, time included, as
    // nothing has touched the file in between.
    auto version = run_task(runtime, h->version_of(dir / "a.jpg"));
    ASSERT_TRUE(version);
    EXPECT_EQ(*version, snap->version);
}

namespace {

// The version as the history has always computed it: the size, FNV-1a of
// every byte (written out here, not taken from the program) and the file's
// modification time.
FileVersion expected_version(const fs::path& p, const std::string& content) {
    std::uint64_t h = 0xcbf29ce484222325ULL;
    for (unsigned char c : content) h = (h ^ c) * 0x100000001b3ULL;
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0);
    return FileVersion{content.size(), static_cast<std::uint64_t>(st.st_mtim.tv_sec),
                       static_cast<std::uint32_t>(st.st_mtim.tv_nsec), h};
}

// Content that differs from chunk to chunk, so a chunk read twice or skipped changes the hash.
std::string varied(std::size_t n) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i * 131 + (i >> 20) * 7 + (i >> 9));
    return s;
}

}  // namespace

TEST_F(History, EveryWayOfReadingGivesTheSameVersionAndKeepsWhatItWasTold) {
    auto h = load();
    constexpr std::size_t kMiB = 1 << 20;
    // The head a caller needs: up to the first 'E' byte past 1 MiB, say.
    auto until_marker = [](std::span<const std::uint8_t> head) {
        return head.size() > kMiB && std::find(head.begin() + kMiB, head.end(), 'E') != head.end();
    };
    struct Case {
        const char* name;
        std::size_t size;
        std::size_t marker_at;  // where an 'E' stands past 1 MiB (0: none)
        std::size_t head_kept;  // what the head read keeps with at_most 6 MiB
    } cases[] = {
        {"one byte", 1, 0, 1},
        {"one chunk less a byte", kMiB - 1, 0, kMiB - 1},
        {"one chunk", kMiB, 0, kMiB},
        {"one chunk and a byte", kMiB + 1, 0, kMiB + 1},
        // Asked at 1 MiB (no marker yet), then at 2 MiB: it has it.
        {"marker in the second chunk", 5 * kMiB + 3, kMiB + 10, 2 * kMiB},
        // Asked at 1, 2 and 4 MiB: not there; kept up to at_most.
        {"marker beyond at_most", 9 * kMiB + 17, 7 * kMiB, 6 * kMiB},
        {"no marker, shorter than at_most", 3 * kMiB + 5, 0, 3 * kMiB + 5},
    };
    for (const auto& c : cases) {
        std::string content = varied(c.size);
        std::replace(content.begin(), content.end(), 'E', 'e');
        if (c.marker_at) content[c.marker_at] = 'E';
        const fs::path p = dir / (std::string(c.name) + ".jpg");
        write_file(p, content);
        const FileVersion want = expected_version(p, content);

        auto whole = run_task(runtime, h->snapshot(p));
        ASSERT_TRUE(whole) << c.name << ": " << whole.error().message;
        EXPECT_EQ(whole->version, want) << c.name;
        EXPECT_TRUE(std::string(whole->bytes.begin(), whole->bytes.end()) == content) << c.name;

        auto version = run_task(runtime, h->version_of(p));
        ASSERT_TRUE(version) << c.name;
        EXPECT_EQ(*version, want) << c.name;

        auto head = run_task(runtime, h->snapshot(p, KeepBytes{6 * kMiB, until_marker}));
        ASSERT_TRUE(head) << c.name << ": " << head.error().message;
        EXPECT_EQ(head->version, want) << c.name;
        ASSERT_EQ(head->bytes.size(), c.head_kept) << c.name;
        EXPECT_TRUE(std::string(head->bytes.begin(), head->bytes.end()) == content.substr(0, c.head_kept))
            << c.name;
    }

    // An empty file is no version of a picture, however it is read.
    write_file(dir / "empty.jpg", "");
    EXPECT_EQ(run_task(runtime, h->snapshot(dir / "empty.jpg")).error().message, kSnapshotNotRegular);
    EXPECT_EQ(run_task(runtime, h->version_of(dir / "empty.jpg")).error().message, kSnapshotNotRegular);
}

TEST_F(History, AWholeReadAboveItsBoundIsRefusedBeforeReadingAndTheVersionStillComes) {
    auto h = load();
    const fs::path p = dir / "big.cr3";
    const std::string content = varied(3 << 20);
    write_file(p, content);
    auto refused = run_task(runtime, h->snapshot(p, KeepBytes{(3 << 20) - 1, {}}));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "ファイルが大きすぎて読み込めません: " + p.string());
    auto taken = run_task(runtime, h->snapshot(p, KeepBytes{3 << 20, {}}));
    ASSERT_TRUE(taken) << taken.error().message;
    EXPECT_EQ(taken->bytes.size(), content.size());
    auto version = run_task(runtime, h->version_of(p));
    ASSERT_TRUE(version);
    EXPECT_EQ(*version, expected_version(p, content));
}

// An empty file is refused just like things that are not regular files. The link is refused
// although it points to a good file, so it must not be followed. Opening a FIFO for reading
// normally waits for a writer, and none comes here, so a snapshot that waited would hang the test.
TEST_F(History, SnapshotRefusesWhatIsNotASettledRegularFile) {
    auto h = load();
    write_file(dir / "empty.jpg", "");
    fs::create_directories(dir / "folder.jpg");
    write_file(dir / "real.jpg", "data");
    fs::create_symlink(dir / "real.jpg", dir / "link.jpg");
    ::mkfifo((dir / "fifo.jpg").c_str(), 0600);
    struct Case {
        const char* name;
        // A std::string, because the message for the missing file is put together at run time from
        // the temporary path.
        std::string message;
    } cases[] = {
        {"empty.jpg", kSnapshotNotRegular},
        {"folder.jpg", kSnapshotNotRegular},
        {"link.jpg", kSnapshotNotRegular},
        {"fifo.jpg", kSnapshotNotRegular},
        {"missing.jpg", "ファイルを確定して読めません: " + (dir / "missing.jpg").string()},
    };
    for (const auto& c : cases) {
        auto snap = run_task(runtime, h->snapshot(dir / c.name));
        ASSERT_FALSE(snap) << c.name;
        EXPECT_EQ(snap.error().message, c.message) << c.name;
    }
}

TEST_F(History, SnapshotSeesAFileThatGrowsWhileItIsRead) {
    auto h = load();
    const fs::path p = dir / "growing.cr3";
    // 64 << 20 is 67108864 bytes, so that the read lasts long compared with the writer's pause of
    // 200 microseconds and appends fall within it.
    write_file(p, std::string(64 << 20, 'r'));
    std::atomic<bool> done = false;
    std::thread writer([&] {
        std::ofstream out(p, std::ios::binary | std::ios::app);
        // Each byte is flushed at once; left in the stream's buffer it would change neither the
        // file's size nor its time.
        while (!done) {
            out.put('g');
            out.flush();
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });
    auto snap = run_task(runtime, h->snapshot(p));
    // The writer is stopped and joined before the first ASSERT. A failing ASSERT returns from the
    // test, and destroying a thread that is still joinable ends the whole process.
    done = true;
    writer.join();
    ASSERT_FALSE(snap);
    EXPECT_EQ(snap.error().message, kSnapshotChanged);
}

TEST_F(History, SnapshotOfAFileLargerThanMemoryFailsAsAValue) {
    auto h = load();
    const fs::path p = dir / "huge.cr3";
    { std::ofstream(p).put('x'); }
    std::error_code ec;
    // The cast makes the shift 64 bits wide, giving 8796093022208 bytes; an int could not hold
    // that. With the error code argument a refusal is reported instead of thrown, so the test can
    // be skipped on such file systems.
    fs::resize_file(p, std::uintmax_t(8) << 40, ec);  // sparse, 8 TiB
    if (ec) GTEST_SKIP() << "the file system refuses a sparse file that large: " << ec.message();
    // The size alone rules out holding the content in memory. That must come back as an error
    // naming the file, not as an exception leaving the task.
    auto snap = run_task(runtime, h->snapshot(p));
    ASSERT_FALSE(snap);
    EXPECT_EQ(snap.error().message, "ファイルが大きすぎて読み込めません: " + p.string());
}
