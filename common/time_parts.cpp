/*
 * Converts between seconds since 1970 and calendar parts. Seconds are broken down by the
 * platform's localtime_r or gmtime_r, and FromTm turns the tm fields into calendar numbers. UTC
 * parts go back to seconds by pure arithmetic in DaysFromCivil, and local parts go back through
 * mktime. ReloadTimeZone pairs tzset with a generation counter that zone-offset caches compare
 * against.
 */
#include "common/time_parts.h"

#include <atomic>
#include <climits>
#include <ctime>

#include "common/format.h"

namespace kestrel {

namespace {

constexpr int64_t kSecondsPerDay = 86400;
constexpr int64_t kSecondsPerHour = 3600;

std::atomic<uint32_t> g_zone_generation{1};

// Rounds toward negative infinity where / truncates toward zero: FloorDiv(-1, 400) is 0 - 1 = -1,
// not 0.
int64_t FloorDiv(int64_t a, int64_t b) {
    return a / b - ((a % b != 0) && ((a < 0) != (b < 0)));
}

bool IsLeapYear(int64_t y) {
    return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

// month must already be 1..12 to index kDays; UtcPartsToUnix tests it before the day.
int DaysInMonth(int year, int month) {
    static constexpr int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 2 && IsLeapYear(year) ? 29 : kDays[month - 1];
}

// Days since 1970-01-01 of a proleptic Gregorian date.
int64_t DaysFromCivil(int64_t y, int m, int d) {
    // Counts years from March so the leap day ends the year. For 1970-01-01, y becomes 1969, era
    // 4, yoe 369, doy 306 and doe 135080, and 4 * 146097 + 135080 - 719468 = 0.
    y -= m <= 2;
    const int64_t era = FloorDiv(y, 400);
    const int64_t yoe = y - era * 400;
    const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

bool FromTm(const std::tm& tm, int millisecond, TimeParts& out) {
    // This check runs before any write, so a failed conversion leaves out unchanged.
    if (tm.tm_year > INT_MAX - 1900) return false;
    out.year = tm.tm_year + 1900;
    out.month = tm.tm_mon + 1;
    out.day = tm.tm_mday;
    out.hour = tm.tm_hour;
    out.minute = tm.tm_min;
    out.second = tm.tm_sec;
    out.millisecond = millisecond;
    return true;
}

}  // namespace

bool UnixToLocalParts(int64_t seconds, int millisecond, TimeParts& parts) {
    const std::time_t t = static_cast<std::time_t>(seconds);
    std::tm tm;
    return localtime_r(&t, &tm) != nullptr && FromTm(tm, millisecond, parts);
}

bool UnixToUtcParts(int64_t seconds, int millisecond, TimeParts& parts) {
    const std::time_t t = static_cast<std::time_t>(seconds);
    std::tm tm;
    return gmtime_r(&t, &tm) != nullptr && FromTm(tm, millisecond, parts);
}

int UtcPartsToUnix(const TimeParts& p, int64_t& seconds) {
    if (p.year < 1601 || p.year > 30827 || p.month < 1 || p.month > 12 || p.day < 1 ||
        p.day > DaysInMonth(p.year, p.month) || p.hour < 0 || p.hour > 23 || p.minute < 0 ||
        p.minute > 59 || p.second < 0 || p.second > 59)
        return -1;
    seconds = DaysFromCivil(p.year, p.month, p.day) * kSecondsPerDay + p.hour * kSecondsPerHour +
              p.minute * 60 + p.second;
    return 0;
}

int64_t LocalPartsToUnix(const TimeParts& p, DaylightSaving dst) {
    std::tm tm{};
    tm.tm_year = p.year - 1900;
    tm.tm_mon = p.month - 1;
    tm.tm_mday = p.day;
    tm.tm_hour = p.hour;
    tm.tm_min = p.minute;
    tm.tm_sec = p.second;
    // -1 lets mktime apply the zone's rule for that date. 0 reads the parts as standard time, so a
    // summer date comes out one hour later.
    tm.tm_isdst = dst == DaylightSaving::kByZone ? -1 : 0;
    return static_cast<int64_t>(std::mktime(&tm));
}

TimeParts LocalPartsNow() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    TimeParts parts;
    UnixToLocalParts(ts.tv_sec, static_cast<int>(ts.tv_nsec / 1000000), parts);
    return parts;
}

std::string TimeStampText(const TimeParts& p) {
    return FormatText("%04d-%02d-%02d %02d:%02d:%02d %03d", p.year, p.month, p.day, p.hour,
                      p.minute, p.second, p.millisecond);
}

std::string TimeStampText(int64_t seconds, int millisecond) {
    TimeParts parts;
    UnixToLocalParts(seconds, millisecond, parts);
    // Set again because a failed breakdown leaves parts at their defaults; this way the given
    // millisecond still shows.
    parts.millisecond = millisecond;
    return TimeStampText(parts);
}

void ReloadTimeZone() {
    // tzset runs first, so a cache that sees the new number refills under the new zone.
    tzset();
    g_zone_generation.fetch_add(1, std::memory_order_relaxed);
}

uint32_t TimeZoneGeneration() {
    return g_zone_generation.load(std::memory_order_relaxed);
}

}  // namespace kestrel
