/*
 * Tests the system clock facade and the poll-based main loop. The clock tests install a
 * CManualClock as the source of CSysClock, move it by hand, and check that uptime keeps counting
 * past 32-bit tick wraps and that the UTC values follow the source. The fixture resets the source
 * in TearDown, so later tests read the system clock again. The loop tests drive CPollLoop through
 * Run and RunOnce with posts from other threads, socket pairs and timers.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "kestrel/core/main_loop.h"
#include "kestrel/core/messages.h"
#include "kestrel/core/sys_clock.h"

namespace kestrel {
namespace {

class ClockTest : public ::testing::Test {
  protected:
    void TearDown() override { CSysClock::SetSource(nullptr); }
    CManualClock clock;
};

TEST_F(ClockTest, UptimeContinuesAcrossTickWraps) {
    clock.tick = 0xFFFFFFFFu - 1500;  // 1.5 s before the 32-bit tick wraps
    CSysClock::SetSource(&clock);
    const uint64_t sec0 = CSysClock::UptimeSec();
    const uint64_t ms0 = CSysClock::UptimeMs();
    EXPECT_EQ(sec0, (0xFFFFFFFFu - 1500) / 1000);
    clock.Advance(3000);  // wraps
    // 0xFFFFFFFF − 1500 + 3000 is 2^32 + 1499, so the raw tick shows 1499 while uptime still grows
    // by the full 3000 ms.
    EXPECT_EQ(CSysClock::Tick(), 1499u);
    EXPECT_EQ(CSysClock::UptimeMs(), ms0 + 3000);
    // Uptime is now 4294968795 ms, and dividing by 1000 gives 4294968.
    EXPECT_EQ(CSysClock::UptimeSec(), 4294967u + 1);
    clock.Advance(0x80000000u);
    // Together the two advances make exactly 2^32 ms, one more full wrap, so the tick is unchanged
    // and uptime must add exactly 0x100000000 ms.
    clock.Advance(0x80000000u);  // a second wrap
    EXPECT_EQ(CSysClock::UptimeMs(), ms0 + 3000 + 0x100000000ull);
    EXPECT_GT(CSysClock::UptimeSec(), 2 * 4294967u);
}

TEST_F(ClockTest, UtcValuesFollowTheSource) {
    clock.utc_sec = 1800000000;
    clock.utc_ms = 998;
    CSysClock::SetSource(&clock);
    // 998 ms plus 5 carries into the seconds: 1800000001 s and 3 ms.
    clock.Advance(5);
    EXPECT_EQ(CSysClock::WallSec(), 1800000001);
    EXPECT_EQ(CSysClock::UtcSec(), 1800000001u);
    EXPECT_EQ(CSysClock::UtcMs(), 3);
    EXPECT_EQ(CSysClock::UtcMsTotal(), 1800000001003ull);
}

TEST(SysClockThread, RefreshesTheSystemValues) {
    // No manual source is set, so the values come from the running system and the 60 ms sleep must
    // show in the uptime.
    CSysClock clock;
    const uint64_t start = CSysClock::UptimeMs();
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    EXPECT_GT(CSysClock::UptimeMs(), start);
    EXPECT_GT(CSysClock::WallSec(), 1600000000);
}

TEST(PollLoop, DeliversPostsFromOtherThreadsInOrder) {
    CPollLoop loop;
    std::vector<uint64_t> got;
    loop.SetMessageHandler([&](uint32_t msg, uint64_t w, uint64_t) {
        EXPECT_EQ(msg, kMsgOpc);
        got.push_back(w);
        // Quitting from inside the handler on the hundredth message ends Run, so the test cannot
        // hang once all posts arrive.
        if (got.size() == 100) loop.Quit();
    });
    // PostMainMessage reaches the loop only while it is registered here.
    SetMainLoop(&loop);
    std::thread t([] {
        for (uint64_t i = 0; i < 100; ++i) PostMainMessage(kMsgOpc, i, 0);
    });
    loop.Run();
    t.join();
    SetMainLoop(nullptr);
    ASSERT_EQ(got.size(), 100u);
    for (uint64_t i = 0; i < 100; ++i) EXPECT_EQ(got[i], i);
    // With the loop unregistered, a post is refused.
    EXPECT_FALSE(PostMainMessage(kMsgOpc, 1, 0));
}

TEST(PollLoop, ReadableSocketRunsItsHandlerWithoutWaitingForTimers) {
    CPollLoop loop;
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    int timer_runs = 0, reads = 0;
    // This 10 s timer cannot come due within the 5 s RunOnce below.
    loop.AddTimer(10000, [&] { ++timer_runs; });
    loop.WatchReadable(sv[0], [&] {
        char c;
        EXPECT_EQ(read(sv[0], &c, 1), 1);
        ++reads;
    });
    ASSERT_EQ(write(sv[1], "x", 1), 1);
    loop.RunOnce(5000);  // returns as soon as the socket is readable
    EXPECT_EQ(reads, 1);
    EXPECT_EQ(timer_runs, 0);
    close(sv[0]);
    close(sv[1]);
}

TEST(PollLoop, WritableWatchRunsOnlyWhileThereIsRoomAndBesideAReadableOne) {
    CPollLoop loop;
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, sv), 0);
    char block[4096] = {};
    // The socket is nonblocking, so write fails once the buffer is full and the loop ends.
    while (write(sv[0], block, sizeof block) > 0) {
    }  // the way to the peer is full
    int writable = 0, readable = 0;
    loop.WatchReadable(sv[0], [&] { ++readable; });
    const int id = loop.WatchWritable(sv[0], [&] { ++writable; });
    // A timeout of 0 polls once without waiting.
    loop.RunOnce(0);
    EXPECT_EQ(writable, 0);

    while (read(sv[1], block, sizeof block) > 0) {
    }  // the peer reads everything: room again
    loop.RunOnce(5000);
    EXPECT_EQ(writable, 1);
    ASSERT_EQ(write(sv[1], "x", 1), 1);
    loop.RunOnce(5000);
    EXPECT_EQ(readable, 1);  // both kinds on one socket, each to its own handler
    EXPECT_EQ(writable, 2);
    // The socket still has room, so any further writable run would come from a watch that is still
    // registered.
    loop.Unwatch(id);
    loop.RunOnce(0);
    EXPECT_EQ(writable, 2);
    close(sv[0]);
    close(sv[1]);
}

TEST(PollLoop, PeriodicTimerFiresRepeatedlyAndCanBeRemoved) {
    CPollLoop loop;
    int runs = 0;
    // A 5 ms period with 50 ms waits per RunOnce reaches three runs after a few passes.
    int id = loop.AddTimer(5, [&] { ++runs; });
    while (runs < 3) loop.RunOnce(50);
    loop.RemoveTimer(id);
    loop.RunOnce(20);
    EXPECT_EQ(runs, 3);
}

}  // namespace
}  // namespace kestrel
