/*
 * Stores and formats the rows of a channel's traffic monitor. AddV fills a ring of up to 1000
 * records and reuses the oldest slot once the ring is full. at() reads the rows oldest first by
 * offsetting from head_. TimeText and FrameText make the window's texts only when drawn, from the
 * stored milliseconds and the first 80 frame bytes.
 */
#include "kestrel/channels/traffic_record.h"

#include <time.h>

#include <cstdarg>
#include <cstdio>

#include "common/time_parts.h"

namespace kestrel {

namespace {

int64_t WallMs() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    // Wall time, not a steady clock, because the row shows a calendar time.
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

}  // namespace

std::string TrafficRecord::TimeText() const {
    TimeParts t;
    UnixToLocalParts(time_ms / 1000, static_cast<int>(time_ms % 1000), t);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d.%03d", t.year, t.month, t.day,
                  t.hour, t.minute, t.second, t.millisecond);
    return buf;
}

std::string TrafficRecord::FrameText() const {
    static const char kHex[] = "0123456789ABCDEF";
    const size_t shown = length < kMaxShownBytes ? length : kMaxShownBytes;
    std::string out;
    // Room for two hex digits and a blank per byte, plus the trailing dots.
    out.reserve(shown * 3 + 3);
    for (size_t i = 0; i < shown; ++i) {
        if (i > 0) out.push_back(' ');
        out.push_back(kHex[bytes[i] >> 4]);
        out.push_back(kHex[bytes[i] & 0xF]);
    }
    if (length > kMaxShownBytes) out += "...";
    return out;
}

const char* TrafficDirectionText(int32_t direction) {
    switch (direction) {
        case kTrafficRx:
            return "RX";
        case kTrafficTx:
            return "TX";
        default:
            return "--";
    }
}

void CTrafficMonitor::Add(int32_t direction, const uint8_t* frame, size_t length, const char* fmt,
                          ...) {
    va_list ap;
    va_start(ap, fmt);
    AddV(direction, frame, length, fmt, ap);
    va_end(ap);
}

void CTrafficMonitor::AddV(int32_t direction, const uint8_t* frame, size_t length, const char* fmt,
                           va_list ap) {
    TrafficRecord* slot;
    if (ring_.size() < kMaxRecords) {
        ring_.emplace_back();
        slot = &ring_.back();
        ++count_;
    } else {
        // The slot at head_ holds the oldest row, so overwriting it and advancing head_ keeps
        // head_ on the oldest. Example: after 1003 rows head_ is 3, and at(0) is the fourth row
        // added.
        slot = &ring_[head_];
        head_ = (head_ + 1) % kMaxRecords;
    }
    ++added_;

    char buf[4096];
    const int n = std::vsnprintf(buf, sizeof buf, fmt, ap);
    // A negative result, or one needing 4096 bytes or more, means the text was cut, so the row
    // says so instead.
    if (n < 0 || static_cast<size_t>(n) >= sizeof buf) {
        slot->description.assign("*String Format Failed!");
    } else {
        slot->description.assign(buf, static_cast<size_t>(n));  // keeps the slot's capacity
    }
    slot->time_ms = WallMs();
    slot->direction = direction;
    // length keeps the full frame size while at most 80 bytes are copied, so FrameText can tell a
    // cut frame by its length.
    if (frame == nullptr) length = 0;
    slot->length = static_cast<uint32_t>(length);
    const size_t shown =
        length < TrafficRecord::kMaxShownBytes ? length : TrafficRecord::kMaxShownBytes;
    for (size_t i = 0; i < shown; ++i) slot->bytes[i] = frame[i];
}

const TrafficRecord& CTrafficMonitor::at(size_t i) const {
    return ring_[(head_ + i) % ring_.size()];
}

void CTrafficMonitor::Clear() {
    ring_.clear();
    head_ = 0;
    count_ = 0;
}

}  // namespace kestrel
