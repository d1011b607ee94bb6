#pragma once
// TrafficRecord: one row of a channel's traffic monitor, and CTrafficMonitor, the model behind
// that window (the newest 1000 rows). Rows are written on every request, so the ring reuses its
// slots and the texts the window shows (time, frame bytes) are formatted only when drawn.
#include <array>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace kestrel {

// Directions of a row.
constexpr int32_t kTrafficRx = 0;    // received frames and write handling
constexpr int32_t kTrafficTx = 1;    // answers
constexpr int32_t kTrafficLink = 2;  // connection messages

struct TrafficRecord {
    static constexpr size_t kMaxShownBytes = 80;

    int64_t time_ms = 0;  // wall clock, milliseconds since 1970 UTC
    int32_t direction = kTrafficRx;
    std::string description;
    uint32_t length = 0;  // frame length; 0 for plain messages
    std::array<uint8_t, kMaxShownBytes> bytes{};

    // Local time "%04d-%02d-%02d %02d:%02d:%02d.%03d".
    std::string TimeText() const;
    // The frame as upper-case hex pairs separated by blanks, at most 80 bytes, then "...".
    std::string FrameText() const;
};

// "RX", "TX" or "--".
const char* TrafficDirectionText(int32_t direction);

class CTrafficMonitor {
  public:
    static constexpr size_t kMaxRecords = 1000;

    explicit CTrafficMonitor(std::string title) : title_(std::move(title)) {}

    // Adds a row; printf rules into a 4096-byte buffer ("*String Format Failed!" when it does
    // not fit). `frame` may be null for plain messages.
    void Add(int32_t direction, const uint8_t* frame, size_t length, const char* fmt, ...)
        __attribute__((format(printf, 5, 6)));
    void AddV(int32_t direction, const uint8_t* frame, size_t length, const char* fmt, va_list ap)
        __attribute__((format(printf, 5, 0)));
    void AddText(int32_t direction, const std::string& text) {
        Add(direction, nullptr, 0, "%s", text.c_str());
    }

    size_t size() const { return count_; }
    // Row i, oldest first.
    const TrafficRecord& at(size_t i) const;
    // Rows ever added; the window compares it to know when to scroll to the newest.
    uint64_t added() const { return added_; }
    void Clear();

    const std::string& title() const { return title_; }
    bool visible() const { return visible_; }
    void Show() { visible_ = true; }
    void Hide() { visible_ = false; }

  private:
    std::string title_;
    bool visible_ = false;
    std::vector<TrafficRecord> ring_;  // grows to kMaxRecords, then slots are reused
    size_t head_ = 0;                  // oldest row once the ring is full
    size_t count_ = 0;
    uint64_t added_ = 0;
};

// What a traffic monitor window reads of a channel: whether its monitor is on, its kept rows and
// its status fields. Main thread.
class IChannelTraffic {
  public:
    virtual bool TrafficShown() const = 0;
    // Runs `read` over the kept rows, under whatever guards them.
    virtual void ReadTraffic(const std::function<void(const CTrafficMonitor&)>& read) = 0;
    // The "Client:" field; -1 for a kind that has none.
    virtual int ClientCount() const { return -1; }
    // The "Comm:" field.
    virtual std::string CommText() const { return {}; }

  protected:
    ~IChannelTraffic() = default;
};

}  // namespace kestrel
