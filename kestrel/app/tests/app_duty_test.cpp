// The application object on the test thread, its 50 ms duty driven with a clock stepped by hand.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "common/comm_space.h"
#include "common/platform/paths.h"
#include "common/platform/shared_memory.h"
#include "common/tests/test_support.h"
#include "kestrel/app/app.h"
#include "kestrel/core/main_loop.h"
#include "kestrel/core/sys_clock.h"
#include "kestrel/testing/gateway_fixture.h"
#include "kestrel/testing/temp_home.h"

namespace kestrel {
namespace {

// The heartbeat moves once per uptime second, however many duties run within it.
TEST(AppDuty, HeartbeatMovesOncePerUptimeSecond) {
    testing::TempHome home("duty");
    CManualClock clock;
    clock.tick = 1000000;
    CSysClock::SetSource(&clock);
    const platform::ProgramPaths paths = platform::DeriveProgramPaths(home.str(), "kestrel");
    {
        CPollLoop loop;
        testing::GatewayFixture gateway(loop, home.path());
        ASSERT_TRUE(gateway.Start());
        CKestrelApp& app = gateway.app();
        CCommSpace block(paths.directory_key);
        ASSERT_EQ(block.OpenAsWatchdog(), 0);
        uint32_t first = 0, later = 0;
        ASSERT_EQ(block.ReadHeartbeat(first), 0);
        for (int tick = 0; tick < 70; ++tick) {  // 3.5 s of 50 ms duties
            clock.Advance(50);
            app.PeriodicDuty();
        }
        ASSERT_EQ(block.ReadHeartbeat(later), 0);
        EXPECT_EQ(later - first, 3u);
        app.Shutdown();
    }
    CSysClock::SetSource(nullptr);
    ::unlink(platform::SharedBlockPath(CCommSpace::BlockName(paths.directory_key)).c_str());
}

}  // namespace
}  // namespace kestrel
