#include "common/rotating_file.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "common/tests/test_support.h"

namespace kestrel {
namespace {

std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Lines are never split across files, the newest file is the path itself, and only `keep`
// older files stay: the oldest line goes first. A file already there is appended to.
TEST(RotatingFile, RotatesWholeLinesAndKeepsTheNewest) {
    testing::TempDir dir;
    const std::string path = dir.Path() + "/audit.log";
    std::ofstream(path) << "old\n";
    CRotatingFile file(path, 10, 2);
    for (const char* line : {"aaaa\n", "bbbb\n", "cccc\n", "dddd\n", "eeeeeeeeeeeeeeee\n"})
        ASSERT_EQ(file.Append(line), 0);
    EXPECT_EQ(Read(path), "eeeeeeeeeeeeeeee\n");  // longer than the bound: a file of its own
    EXPECT_EQ(Read(path + ".1"), "dddd\n");
    EXPECT_EQ(Read(path + ".2"), "bbbb\ncccc\n");
    EXPECT_FALSE(std::filesystem::exists(path + ".3"));  // "old\naaaa\n" went at the third turn
}

TEST(RotatingFile, ReportsAFolderThatIsNotThere) {
    testing::TempDir dir;
    CRotatingFile file(dir.Path() + "/missing/audit.log", 100, 1);
    EXPECT_NE(file.Append("x\n"), 0);
}

}  // namespace
}  // namespace kestrel
