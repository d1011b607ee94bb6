#include "common/platform/process.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <string>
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

// The gateway blocks SIGINT, SIGTERM and SIGHUP in every thread and ignores SIGPIPE; a program
// it starts (the watchdog, a restarted gateway, the updater) must start clean.
TEST(Process, SpawnedProgramStartsWithNoBlockedOrIgnoredSignals) {
    testing::TempDir dir;
    const std::string out = dir.Path() + "/status";
    sigset_t blocked, old;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGTERM);
    sigaddset(&blocked, SIGHUP);
    ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &blocked, &old), 0);
    const auto old_pipe = ::signal(SIGPIPE, SIG_IGN);
    const int rc = SpawnDetached("/bin/sh", {"-c", "grep -E '^Sig(Blk|Ign):' /proc/self/status > " +
                                                       out + ".tmp; mv " + out + ".tmp " + out});
    ::signal(SIGPIPE, old_pipe);
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
    ASSERT_EQ(rc, 0);
    ASSERT_TRUE(Eventually([&] { return std::filesystem::exists(out); }));
    std::ifstream in(out);
    std::string name, blocked_hex, ignored_hex;
    in >> name >> blocked_hex >> name >> ignored_hex;
    // The C library keeps two real-time signals of its own (32 and up) ignored; the standard
    // signals (1 to 31) must all be unblocked and at their default action.
    constexpr unsigned long long kStandardSignals = 0x7FFFFFFFull;
    EXPECT_EQ(std::stoull(blocked_hex, nullptr, 16) & kStandardSignals, 0u) << blocked_hex;
    EXPECT_EQ(std::stoull(ignored_hex, nullptr, 16) & kStandardSignals, 0u) << ignored_hex;
}

TEST(Process, SpawnOfAMissingFileFails) {
    EXPECT_EQ(SpawnDetached("/nonexistent/kestrel", {}), -1);
    EXPECT_FALSE(IsProcessRunning(""));
    EXPECT_FALSE(IsProcessRunning(".exe"));
}

}  // namespace
}  // namespace kestrel::platform
