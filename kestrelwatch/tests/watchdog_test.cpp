// The watchdog against a real heartbeat block; the gateway it starts is a small script that
// records how it was started. Checks are stepped by hand: no test waits 61 seconds.
#include "kestrelwatch/watchdog.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "common/comm_space.h"
#include "common/platform/msg_socket.h"
#include "common/platform/paths.h"
#include "common/tests/test_support.h"

namespace kestrel::watch {
namespace {

using namespace std::chrono_literals;

// A missing file leaves the stream failed, the iterators compare equal and the result is empty,
// which Starts() then counts as zero starts.
std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Polls every 20 ms until the limit, then tries once more, so a condition that becomes true right
// at the deadline still passes.
template <typename F>
bool Eventually(F&& cond, std::chrono::milliseconds limit = 10000ms) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (cond()) return true;
        std::this_thread::sleep_for(20ms);
    }
    return cond();
}

class Watchdog : public testing::RuntimeDirTest {
  protected:
    void SetUp() override {
        // The "gateway" appends one line per start: its arguments.
        script_ = dir_.Path() + "/gateway.sh";
        starts_ = dir_.Path() + "/starts";
        // Each run appends its arguments as one line, so the line count is the number of starts;
        // owner_all makes the script executable for SpawnDetached.
        std::ofstream(script_) << "#!/bin/sh\necho \"$@\" >> " << starts_ << "\n";
        std::filesystem::permissions(script_, std::filesystem::perms::owner_all);
    }
    int Starts() {
        const std::string text = ReadFile(starts_);
        return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
    }
    GatewayCommand Gateway() { return {script_, {"--home", "/srv/gw one", "--headless"}}; }

    testing::TempDir dir_;
    std::string script_, starts_;
    std::string key_ = UniqueKey("_SRV_GW");
};

// Trace: the first beat moves the heartbeat off 0 and resets the count; 59 still checks leave it
// at 59; a new beat resets it; 60 still checks reach 60, which is still allowed, and the 61st
// exceeds kStaleChecksAllowed, spawns and resets to 0, so the next start again needs 61.
TEST_F(Watchdog, StartsTheGatewayAfterMoreThanSixtyStillChecksAndEvery61AfterThat) {
    CCommSpace gateway(key_);
    ASSERT_EQ(gateway.Open(), 0);
    CWatchdog watchdog(key_, Gateway());
    watchdog.Start(4242);
    CCommSpace::Header h;
    ASSERT_EQ(gateway.ReadHeader(h), 0);
    // Start writes the window it is given into the header, so the gateway side reads it back.
    EXPECT_EQ(h.watchdog_window, 4242u);

    gateway.Beat();
    EXPECT_FALSE(watchdog.CheckHeartbeat());  // the beat is seen
    for (int i = 0; i < 59; ++i) ASSERT_FALSE(watchdog.CheckHeartbeat()) << i;
    gateway.Beat();  // a beat within the 60 starts the count again
    EXPECT_FALSE(watchdog.CheckHeartbeat());
    EXPECT_EQ(watchdog.StaleCount(), 0);
    // The gateway stops beating: 60 still checks are allowed, the 61st starts it.
    for (int i = 0; i < 60; ++i) ASSERT_FALSE(watchdog.CheckHeartbeat()) << i;
    EXPECT_TRUE(watchdog.CheckHeartbeat());
    // The spawn is detached and not awaited, so the test waits for the script's line to appear.
    ASSERT_TRUE(Eventually([&] { return Starts() == 1; }));
    // Started with the same home and mode.
    EXPECT_EQ(ReadFile(starts_), "--home /srv/gw one --headless\n");
    // Still down: again after 61 more.
    for (int i = 0; i < 60; ++i) ASSERT_FALSE(watchdog.CheckHeartbeat()) << i;
    EXPECT_TRUE(watchdog.CheckHeartbeat());
    ASSERT_TRUE(Eventually([&] { return Starts() == 2; }));
}

// Only 0x437 with 0xFEFE quits; wparam 2 is ignored. After Quit, quit_ makes every CheckHeartbeat
// return false at once, so 200 checks start nothing.
TEST_F(Watchdog, QuitsOnTheGatewaysExitMessageOnlyAndClosingHides) {
    CWatchdog watchdog(key_, Gateway());
    watchdog.Start(1);
    EXPECT_FALSE(watchdog.OnMessage(0x437, 2));  // the update notice is not for it
    EXPECT_FALSE(watchdog.OnMessage(kMsgCommand, kCmdShow));
    EXPECT_TRUE(watchdog.Visible());
    EXPECT_FALSE(watchdog.OnMessage(kMsgClose, 0));
    EXPECT_FALSE(watchdog.Visible());
    EXPECT_TRUE(watchdog.OnMessage(0x437, 0xFEFE));
    // After the quit sequence nothing is started any more.
    for (int i = 0; i < 200; ++i) ASSERT_FALSE(watchdog.CheckHeartbeat());
    EXPECT_EQ(Starts(), 0);
}

// The worker drains area B every 100 ms into its kept list, so both records arrive well within
// Eventually's limit.
TEST_F(Watchdog, WorkerDrainsAreaB) {
    CCommSpace gateway(key_);
    ASSERT_EQ(gateway.Open(), 0);
    CWatchdog watchdog(key_, Gateway());
    watchdog.Start(1);
    const std::array<uint8_t, CCommSpace::kRecordHeaderSize> header{};
    const uint8_t data[3] = {1, 2, 3};
    ASSERT_EQ(gateway.WriteRecord(CCommSpace::Area::kB, header, data), 0);
    ASSERT_EQ(gateway.WriteRecord(CCommSpace::Area::kB, header, data), 0);
    EXPECT_TRUE(Eventually([&] { return watchdog.ReceivedRecords() == 2; }));
}

// ---- the program ----

struct Program {
    pid_t pid = -1;
    std::string stderr_path;
};

// The child sends its stderr to `err`, then runs the binary with the home in headless mode; exit
// code 127 marks an exec that failed.
Program StartWatchProgram(const std::string& home, const std::string& err) {
    const char* bin = std::getenv("KESTRELWATCH_BINARY");
    Program p;
    p.stderr_path = err;
    p.pid = ::fork();
    if (p.pid == 0) {
        std::FILE* f = std::freopen(err.c_str(), "w", stderr);
        (void)f;
        ::execl(bin, bin, "--home", home.c_str(), "--headless", nullptr);
        ::_exit(127);
    }
    return p;
}

// Waits up to 1000 polls of 20 ms; a signal death is reported as 128 plus the signal, and a
// process still running is killed and reported as -1.
int WaitExit(pid_t pid) {
    int status = 0;
    for (int i = 0; i < 1000; ++i) {
        if (::waitpid(pid, &status, WNOHANG) == pid)
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        std::this_thread::sleep_for(20ms);
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return -1;
}

TEST_F(Watchdog, ProgramIsOnePerHomeAndEndsOnTheGatewaysExitMessage) {
    ASSERT_NE(std::getenv("KESTRELWATCH_BINARY"), nullptr);
    const std::string home = dir_.Path() + "/home";
    std::filesystem::create_directories(home);
    // Derived the same way as in the program's main, so the test opens the very block the watchdog
    // registers in.
    const std::string key = platform::DeriveProgramPaths(home, "kestrelwatch").directory_key;
    Program first = StartWatchProgram(home, dir_.Path() + "/first.err");
    // It registers in the block the gateway opens.
    CCommSpace gateway(key);
    ASSERT_EQ(gateway.Open(), 0);
    CCommSpace::Header h;
    ASSERT_TRUE(Eventually([&] {
        // The window number is the program's pid, since main passes getpid to Start.
        return gateway.ReadHeader(h) == 0 && h.watchdog_window == static_cast<uint32_t>(first.pid);
    }));
    // A second one from the same home ends at once, quietly.
    Program second = StartWatchProgram(home, dir_.Path() + "/second.err");
    // The second instance cannot take the home's lock and returns 0 without printing anything.
    EXPECT_EQ(WaitExit(second.pid), 0);
    EXPECT_EQ(ReadFile(second.stderr_path), "");

    ASSERT_EQ(platform::PostProgramMessage(static_cast<pid_t>(h.watchdog_window), 0x437, 0xFEFE, 0),
              0);
    EXPECT_EQ(WaitExit(first.pid), 0);
    EXPECT_EQ(ReadFile(first.stderr_path), "");
}

TEST_F(Watchdog, ProgramSaysWhyWhenItsLockCannotBeMade) {
    ASSERT_NE(std::getenv("KESTRELWATCH_BINARY"), nullptr);
    // A runtime directory that does not exist makes the lock impossible to create; the program
    // exits 1 naming the path and the system's error text.
    const std::string missing = runtime_.Path() + "/no/such/dir";
    testing::ScopedEnv env("XDG_RUNTIME_DIR", missing);
    Program p = StartWatchProgram(dir_.Path(), dir_.Path() + "/err");
    EXPECT_EQ(WaitExit(p.pid), 1);
    const std::string err = ReadFile(p.stderr_path);
    EXPECT_NE(err.find(missing), std::string::npos) << err;
    EXPECT_NE(err.find("No such file or directory"), std::string::npos) << err;
}

}  // namespace
}  // namespace kestrel::watch
