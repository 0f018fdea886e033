// The log file: every line the loggers write lands in it, in order, and it
// moves aside when full so the folder never holds more than the files kept.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "base/log.hpp"
#include "platform/file_io.hpp"
#include "support/temp_dir.hpp"

using namespace norvelle;
namespace fs = std::filesystem;

namespace {

std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The numbers of the lines "line N" in a file, in file order.
std::vector<int> line_numbers(const std::string& text) {
    std::vector<int> out;
    for (std::size_t at = text.find("line "); at != std::string::npos; at = text.find("line ", at + 1))
        out.push_back(std::stoi(text.substr(at + 5)));
    return out;
}

}  // namespace

TEST(LogFile, KeepsTheNewestLinesInOrderAcrossRotationsAndNoMoreFilesThanAsked) {
    test::TempDir dir;
    const fs::path file = dir.path() / "logs" / "norvelle.log";  // the folder is made
    constexpr std::uint64_t kMax = 4096;
    ASSERT_TRUE(log::add_file(file, make_append_file(), kMax, 3));
    auto logger = log::get("log_file_test");
    constexpr int kLines = 400;  // about 60 bytes each: several rotations
    for (int i = 0; i < kLines; ++i) logger->info("line {}", i);

    const fs::path older = dir.path() / "logs" / "norvelle.1.log";
    const fs::path oldest = dir.path() / "logs" / "norvelle.2.log";
    EXPECT_FALSE(fs::exists(dir.path() / "logs" / "norvelle.3.log"));
    std::vector<int> seen;
    for (const auto& f : {oldest, older, file}) {
        ASSERT_TRUE(fs::exists(f)) << f;
        EXPECT_LE(fs::file_size(f), kMax) << f;  // flushed line by line: the size is what is on disk
        for (int n : line_numbers(read(f))) seen.push_back(n);
    }
    // What is kept is a run of the newest lines, without a gap or a repeat.
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back(), kLines - 1);
    for (std::size_t i = 1; i < seen.size(); ++i) EXPECT_EQ(seen[i], seen[i - 1] + 1) << "at " << i;
    EXPECT_GT(seen.size(), 100u);

    // A file that cannot be opened is an error, and logging goes on without it.
    EXPECT_FALSE(log::add_file(dir.path() / "logs", make_append_file()));  // a folder, not a file
    logger->info("line {}", kLines);
    EXPECT_EQ(line_numbers(read(file)).back(), kLines);
}
