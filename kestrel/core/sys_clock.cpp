/*
 * Feeds CSysClock's static atomics from an IClockSource. Refresh, under one mutex, reads the
 * 32-bit tick, counts its wraps, and publishes tick, uptime and UTC values that readers load
 * without locking. The constructor starts a thread that refreshes every 10 ms until the destructor
 * stops and joins it. SetSource swaps in another source, such as CManualClock in tests, and
 * restarts the wrap count.
 */
#include "kestrel/core/sys_clock.h"

#include <time.h>

#include <chrono>
#include <mutex>

namespace kestrel {

namespace {

class SystemClockSource : public IClockSource {
  public:
    // Monotonic milliseconds cut to 32 bits, so the tick wraps about every 49.7 days, as Refresh
    // expects.
    uint32_t TickMs() override {
        timespec ts{};
        clock_gettime(CLOCK_MONOTONIC, &ts);
        const uint64_t ms =
            static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
        return static_cast<uint32_t>(ms);
    }
    void UtcNow(int64_t& sec, uint16_t& ms) override {
        timespec ts{};
        clock_gettime(CLOCK_REALTIME, &ts);
        sec = ts.tv_sec;
        ms = static_cast<uint16_t>(ts.tv_nsec / 1000000);
    }
};

SystemClockSource g_system_source;

// Refresh runs on the clock thread and, in tests, on the test thread; the wrap bookkeeping must
// not be torn between them.
std::mutex g_refresh_mu;
IClockSource* g_source = &g_system_source;
bool g_have_tick = false;
uint32_t g_last_tick = 0;
uint64_t g_wraps = 0;

}  // namespace

std::atomic<uint64_t> CSysClock::uptime_sec_{0};
std::atomic<uint64_t> CSysClock::uptime_ms_{0};
std::atomic<uint32_t> CSysClock::tick_{0};
std::atomic<int64_t> CSysClock::wall_sec_{0};
std::atomic<uint64_t> CSysClock::utc_ms_{0};

void CSysClock::SetSource(IClockSource* source) {
    {
        std::lock_guard<std::mutex> lock(g_refresh_mu);
        // Null restores the system source; the wrap state is reset so the new source's first tick
        // is not compared with the old source's last.
        g_source = source != nullptr ? source : &g_system_source;
        g_have_tick = false;
        g_wraps = 0;
    }
    Refresh();
}

void CSysClock::Refresh() {
    std::lock_guard<std::mutex> lock(g_refresh_mu);
    const uint32_t tick = g_source->TickMs();
    // A tick smaller than the previous one means the 32-bit counter wrapped.
    if (g_have_tick && tick < g_last_tick) ++g_wraps;
    g_have_tick = true;
    g_last_tick = tick;
    tick_.store(tick, std::memory_order_relaxed);
    // Each wrap adds 2^32 ms; for whole seconds a wrap adds 4294967, the 4294967.296 seconds of a
    // wrap without the fraction.
    uptime_ms_.store((g_wraps << 32) + tick, std::memory_order_relaxed);
    uptime_sec_.store(tick / 1000u + g_wraps * 4294967u, std::memory_order_relaxed);
    int64_t sec = 0;
    uint16_t ms = 0;
    g_source->UtcNow(sec, ms);
    wall_sec_.store(sec, std::memory_order_relaxed);
    utc_ms_.store(static_cast<uint64_t>(sec) * 1000u + ms, std::memory_order_relaxed);
}

CSysClock::CSysClock() {
    Refresh();
    thread_ = std::thread([this] {
        while (!stop_.load(std::memory_order_relaxed)) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            Refresh();
        }
    });
}

CSysClock::~CSysClock() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
}

// Carries milliseconds past 1000 into seconds: utc_ms 800 advanced by 450 gives 1250, so one more
// second and 250 ms.
void CManualClock::Advance(uint32_t ms) {
    tick += ms;  // wraps like the system tick
    uint32_t total = utc_ms + ms;
    utc_sec += total / 1000;
    utc_ms = static_cast<uint16_t>(total % 1000);
    CSysClock::Refresh();
}

}  // namespace kestrel
