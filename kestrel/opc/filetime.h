#pragma once
// FILETIME: 100-nanosecond ticks since 1601-01-01 UTC, the time stamp of every OPC value and event.
#include <compare>
#include <cstdint>

#include "common/file_time.h"

namespace kestrel {

struct FILETIME {
    uint64_t ticks = 0;  // 0 means "no time"
    bool IsZero() const { return ticks == 0; }
    friend auto operator<=>(const FILETIME&, const FILETIME&) = default;
};

constexpr FILETIME FileTimeFromUnixMs(int64_t unix_ms) {
    return FILETIME{kFileTimeUnixEpoch + static_cast<uint64_t>(unix_ms) * kFileTimeTicksPerMs};
}
// Milliseconds since 1970 (negative before it).
constexpr int64_t FileTimeToUnixMs(FILETIME ft) {
    return (static_cast<int64_t>(ft.ticks) - static_cast<int64_t>(kFileTimeUnixEpoch)) /
           static_cast<int64_t>(kFileTimeTicksPerMs);
}
constexpr FILETIME FileTimeAddMs(FILETIME ft, int64_t ms) {
    return FILETIME{ft.ticks +
                    static_cast<uint64_t>(ms * static_cast<int64_t>(kFileTimeTicksPerMs))};
}

// The current UTC time (wall clock).
FILETIME FileTimeNow();

}  // namespace kestrel
