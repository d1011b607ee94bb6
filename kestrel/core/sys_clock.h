#pragma once
// CSysClock: process-wide clock values refreshed every 10 ms by one thread and read without a
// lock everywhere else. Every whole-second time-out compares against UptimeSec(), so tests move
// time by replacing the source and calling Refresh().
#include <atomic>
#include <cstdint>
#include <thread>

namespace kestrel {

class IClockSource {
  public:
    virtual ~IClockSource() = default;
    virtual uint32_t TickMs() = 0;  // 32-bit millisecond tick, wraps
    virtual void UtcNow(int64_t& sec, uint16_t& ms) = 0;
};

class CSysClock {
  public:
    // Replaces the source (nullptr restores the system source) and refreshes at once.
    static void SetSource(IClockSource* source);
    static void Refresh();

    static uint64_t UptimeSec() { return uptime_sec_.load(std::memory_order_relaxed); }
    static uint64_t UptimeMs() { return uptime_ms_.load(std::memory_order_relaxed); }
    static uint32_t Tick() { return tick_.load(std::memory_order_relaxed); }
    static int64_t WallSec() { return wall_sec_.load(std::memory_order_relaxed); }
    static uint32_t UtcSec() {
        return static_cast<uint32_t>(utc_ms_.load(std::memory_order_relaxed) / 1000);
    }
    static uint16_t UtcMs() {
        return static_cast<uint16_t>(utc_ms_.load(std::memory_order_relaxed) % 1000);
    }
    static uint64_t UtcMsTotal() { return utc_ms_.load(std::memory_order_relaxed); }

    // Runs the 10 ms refresh thread for the object's lifetime.
    CSysClock();
    ~CSysClock();
    CSysClock(const CSysClock&) = delete;
    CSysClock& operator=(const CSysClock&) = delete;

  private:
    static std::atomic<uint64_t> uptime_sec_;
    static std::atomic<uint64_t> uptime_ms_;
    static std::atomic<uint32_t> tick_;
    static std::atomic<int64_t> wall_sec_;
    static std::atomic<uint64_t> utc_ms_;

    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// A source that tests set by hand.
class CManualClock : public IClockSource {
  public:
    uint32_t TickMs() override { return tick; }
    void UtcNow(int64_t& sec, uint16_t& ms) override {
        sec = utc_sec;
        ms = utc_ms;
    }
    // Advances tick and UTC together and refreshes the clock values.
    void Advance(uint32_t ms);

    uint32_t tick = 0;
    int64_t utc_sec = 1700000000;
    uint16_t utc_ms = 0;
};

}  // namespace kestrel
