#pragma once
// Calendar parts of a moment, on the local clock (the platform's zone with its daylight-saving
// rules) or as UTC, and their conversions to and from seconds since 1970 (UTC).
#include <cstdint>
#include <string>

namespace kestrel {

struct TimeParts {
    int year = 0;
    int month = 0;  // 1..12
    int day = 0;    // 1..31
    int hour = 0;
    int minute = 0;
    int second = 0;
    int millisecond = 0;
    friend bool operator==(const TimeParts&, const TimeParts&) = default;
};

// Seconds broken down on the local clock or as UTC; `millisecond` is passed through. False when
// the platform cannot break the time down; `parts` is then unchanged.
bool UnixToLocalParts(int64_t seconds, int millisecond, TimeParts& parts);
bool UnixToUtcParts(int64_t seconds, int millisecond, TimeParts& parts);

// UTC parts -> seconds, exact to the second, without the platform (milliseconds are ignored).
// -1 when a part is out of range (month 1..12, day within the month, hour 0..23, minute and
// second 0..59, year 1601..30827), else 0.
int UtcPartsToUnix(const TimeParts& parts, int64_t& seconds);

enum class DaylightSaving {
    kByZone,  // the zone's rules decide whether the parts are summer time
    kOff,     // the parts are read as standard time
};
// Local parts -> seconds as mktime() gives them (milliseconds are ignored).
int64_t LocalPartsToUnix(const TimeParts& parts, DaylightSaving dst);

// The wall clock now, on the local clock, with milliseconds.
TimeParts LocalPartsNow();

// "%04d-%02d-%02d %02d:%02d:%02d %03d": the time-stamp text of logs, views and JSON.
std::string TimeStampText(const TimeParts& parts);
// The same of the local parts of `seconds`, with `millisecond`.
std::string TimeStampText(int64_t seconds, int millisecond);

// Re-reads the time zone (TZ) and tells caches of zone offsets to forget what they hold; call
// after TZ has changed.
void ReloadTimeZone();
// Changes with every ReloadTimeZone; a cache of zone offsets keeps the value it was filled under.
uint32_t TimeZoneGeneration();

}  // namespace kestrel
