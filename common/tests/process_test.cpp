#include "common/platform/process.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <thread>

#include "common/tests/test_support.h"

namespace kestrel::platform {
namespace {

// Polls a condition for up to ten seconds: the child's start and end take their own time.
template <typename F>
bool Eventually(F&& cond) {
    for (int i = 0; i < 200; ++i) {
        if (cond()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return cond();
}

TEST(Process, SpawnsDetachedAndFindsItByName) {
    testing::TempDir dir;
    // A copy of sleep under a name no other process on the machine has.
    const std::string name = "kt_sleeper_" + std::to_string(::getpid());
    const std::string path = dir.Path() + "/" + name;
    std::filesystem::copy_file("/bin/sleep", path);
    std::string upper = name;
    std::transform(upper.begin(), upper.end(), upper.begin(),
                   [](unsigned char c) { return std::toupper(c); });

    EXPECT_FALSE(IsProcessRunning(name));
    pid_t pid = -1;
    ASSERT_EQ(SpawnDetached(path, {"30"}, &pid), 0);
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(Eventually([&] { return IsProcessRunning(name); }));
    EXPECT_TRUE(IsProcessAlive(pid));
    EXPECT_TRUE(IsProcessRunning(upper + ".exe"));
    EXPECT_TRUE(IsProcessRunning(upper + ".EXE"));
    EXPECT_FALSE(IsProcessRunning(name.substr(1)));
    // A program file replaced under a running program (an update) still names that program.
    std::filesystem::remove(path);
    EXPECT_TRUE(IsProcessRunning(name));

    EXPECT_EQ(::getsid(pid), pid);  // its own session: no terminal of ours
    for (int fd : {0, 1, 2}) {
        EXPECT_EQ(std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/fd/" +
                                                std::to_string(fd)),
                  "/dev/null");
    }

    ::kill(pid, SIGTERM);
    // Reaped in the background: neither running nor left as a zombie.
    EXPECT_TRUE(Eventually([&] { return !IsProcessRunning(name); }));
    EXPECT_TRUE(Eventually([&] { return !IsProcessAlive(pid); }));
    EXPECT_TRUE(
        Eventually([&] { return !std::filesystem::exists("/proc/" + std::to_string(pid)); }));
}

TEST(Process, SpawnOfAMissingFileFails) {
    EXPECT_EQ(SpawnDetached("/nonexistent/kestrel", {}), -1);
    EXPECT_FALSE(IsProcessRunning(""));
    EXPECT_FALSE(IsProcessRunning(".exe"));
}

}  // namespace
}  // namespace kestrel::platform
