#include "common/atomic_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/tests/test_support.h"

namespace kestrel {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> NamesIn(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

TEST(AtomicFile, ReplacesWholeFileAndLeavesNoTemporary) {
    testing::TempDir dir;
    const std::string path = dir.Path() + "/list.xml";
    // Larger than one read buffer, with bytes a text reader would stop at.
    std::string big(200000, 'x');
    big[7] = '\0';
    big[150000] = '\x1A';
    std::string back;
    for (const std::string& content : {big, std::string("short"), std::string()}) {
        ASSERT_EQ(WriteFileAtomic(path, content), 0);
        ASSERT_EQ(ReadWholeFile(path, back), 0);
        EXPECT_EQ(back, content);
    }
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    EXPECT_EQ(NamesIn(dir.Path()), std::vector<std::string>{"list.xml"});
}

// The umask decides, as for any file the process creates; a secret never goes beyond its owner.
TEST(AtomicFile, ModesFollowTheUmask) {
    testing::TempDir dir;
    const struct {
        mode_t umask;
        unsigned mode;
        unsigned want;
    } cases[] = {
        {022, kFileModeDefault, 0644}, {077, kFileModeDefault, 0600}, {027, kFileModeDefault, 0640},
        {022, kFileModeSecret, 0600},  {000, kFileModeSecret, 0600},  {022, kFileModeProgram, 0755},
        {027, kFileModeProgram, 0750},
    };
    for (const auto& c : cases) {
        const mode_t old = ::umask(c.umask);
        EXPECT_EQ(ProcessUmask(), c.umask);
        const std::string path = dir.Path() + "/f";
        ASSERT_EQ(WriteFileAtomic(path, "x", c.mode), 0);
        ::umask(old);
        EXPECT_EQ(fs::status(path).permissions(), static_cast<fs::perms>(c.want))
            << std::oct << c.umask << " " << c.mode;
    }
}

TEST(AtomicFile, FailedReplaceKeepsWhatWasThere) {
    testing::TempDir dir;
    // A directory cannot be replaced by a file; what it holds stays and no temporary is left.
    const std::string target = dir.Path() + "/db.oix";
    fs::create_directory(target);
    std::ofstream(target + "/inner") << "old";
    EXPECT_EQ(WriteFileAtomic(target, "new"), -1);
    EXPECT_TRUE(fs::is_directory(target));
    EXPECT_EQ(NamesIn(dir.Path()), std::vector<std::string>{"db.oix"});
    EXPECT_EQ(WriteFileAtomic(dir.Path() + "/missing/x.xml", "new"), -1);
}

// A FIFO in a file's place must not block the reader (start-up would hang for good).
TEST(AtomicFile, ReadRefusesWhatIsNotARegularFileAndSaysWhy) {
    testing::TempDir dir;
    ASSERT_EQ(::mkfifo((dir.Path() + "/fifo").c_str(), 0644), 0);
    std::ofstream(dir.Path() + "/plain") << "text";
    const struct {
        std::string path;
        ReadFailure why;
    } cases[] = {
        {dir.Path() + "/none", ReadFailure::kMissing},
        {dir.Path() + "/plain/below", ReadFailure::kMissing},
        {dir.Path(), ReadFailure::kDirectory},
        {dir.Path() + "/fifo", ReadFailure::kNotRegular},
        {"/dev/null", ReadFailure::kNotRegular},
    };
    for (const auto& c : cases) {
        std::string out = "stale";
        ReadFailure why = ReadFailure::kNone;
        EXPECT_EQ(ReadWholeFile(c.path, out, &why), -1) << c.path;
        EXPECT_EQ(why, c.why) << c.path;
        EXPECT_EQ(out, "");
    }
    std::string out;
    ReadFailure why = ReadFailure::kIoError;
    EXPECT_EQ(ReadWholeFile(dir.Path() + "/plain", out, &why), 0);
    EXPECT_EQ(out, "text");
    EXPECT_EQ(why, ReadFailure::kNone);
}

// The bound holds whether the size is known up front or only while reading (a /proc file reports
// size 0), and a file of exactly the bound is read.
TEST(AtomicFile, ReadRefusesMoreThanTheBound) {
    testing::TempDir dir;
    std::ofstream(dir.Path() + "/plain") << "text";
    for (const std::string& path : {dir.Path() + "/plain", std::string("/proc/self/maps")}) {
        std::string out = "stale";
        ReadFailure why = ReadFailure::kNone;
        EXPECT_EQ(ReadWholeFile(path, out, &why, 3), -1) << path;
        EXPECT_EQ(why, ReadFailure::kTooLarge) << path;
        EXPECT_EQ(out, "") << path;
    }
    std::string out;
    EXPECT_EQ(ReadWholeFile(dir.Path() + "/plain", out, nullptr, 4), 0);
    EXPECT_EQ(out, "text");
}

}  // namespace
}  // namespace kestrel
