// Time conversions. Local time is the platform's zone with its daylight-saving rules.
#include "kestrel/tagdb/time_convert.h"

#include "common/format.h"

#include <atomic>
#include <cstdio>
#include <ctime>

namespace kestrel {

namespace {

constexpr int64_t kSecondsPerDay = 86400;
constexpr int64_t kSecondsPerHour = 3600;

int64_t FloorDiv(int64_t a, int64_t b) {
    return a / b - ((a % b != 0) && ((a < 0) != (b < 0)));
}

bool IsLeapYear(int64_t y) {
    return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

int DaysInMonth(int year, int month) {
    static constexpr int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 2 && IsLeapYear(year) ? 29 : kDays[month - 1];
}

// Days since 1970-01-01 of a proleptic Gregorian date.
int64_t DaysFromCivil(int64_t y, int m, int d) {
    y -= m <= 2;
    const int64_t era = FloorDiv(y, 400);
    const int64_t yoe = y - era * 400;
    const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

void FromTm(const std::tm& tm, int milliseconds, CalendarTime& out) {
    out.year = tm.tm_year + 1900;
    out.month = tm.tm_mon + 1;
    out.day = tm.tm_mday;
    out.hour = tm.tm_hour;
    out.minute = tm.tm_min;
    out.second = tm.tm_sec;
    out.millisecond = milliseconds;
}

std::tm ToTm(const CalendarTime& c, int isdst) {
    std::tm tm{};
    tm.tm_year = c.year - 1900;
    tm.tm_mon = c.month - 1;
    tm.tm_mday = c.day;
    tm.tm_hour = c.hour;
    tm.tm_min = c.minute;
    tm.tm_sec = c.second;
    tm.tm_isdst = isdst;
    return tm;
}

int64_t MktimeOfUtcFields(int64_t utc_seconds) {
    const std::time_t t = static_cast<std::time_t>(utc_seconds);
    std::tm fields;
    if (!gmtime_r(&t, &fields)) return utc_seconds;
    fields.tm_isdst = -1;
    return static_cast<int64_t>(std::mktime(&fields));
}

// One slot per UTC hour: the difference mktime makes for every time of that hour, or "mixed"
// when the hour holds a zone transition and each time has to be converted on its own.
struct OffsetSlot {
    int64_t bucket;
    int64_t delta;
    uint32_t generation;  // 0 = empty
    bool uniform;
};
constexpr size_t kSlots = 16;
thread_local OffsetSlot t_slots[kSlots];
std::atomic<uint32_t> g_generation{1};

}  // namespace

int FileTimeToUnix(uint64_t file_time, int64_t& seconds, uint16_t& milliseconds) {
    if (file_time >> 63) return -1;
    const int64_t ticks =
        static_cast<int64_t>(file_time) - static_cast<int64_t>(kFileTimeUnixEpoch);
    const int64_t ms = FloorDiv(ticks, 10000);
    seconds = FloorDiv(ms, 1000);
    milliseconds = static_cast<uint16_t>(ms - seconds * 1000);
    return 0;
}

uint64_t UnixToFileTime(int64_t seconds, uint16_t milliseconds) {
    return static_cast<uint64_t>(seconds * static_cast<int64_t>(kFileTimeTicksPerSecond) +
                                 static_cast<int64_t>(milliseconds) * 10000) +
           kFileTimeUnixEpoch;
}

int UtcCalendarToSeconds(const CalendarTime& c, int64_t& seconds) {
    if (c.year < 1601 || c.year > 30827 || c.month < 1 || c.month > 12 || c.day < 1 ||
        c.day > DaysInMonth(c.year, c.month) || c.hour < 0 || c.hour > 23 || c.minute < 0 ||
        c.minute > 59 || c.second < 0 || c.second > 59)
        return -1;
    seconds = DaysFromCivil(c.year, c.month, c.day) * kSecondsPerDay + c.hour * kSecondsPerHour +
              c.minute * 60 + c.second;
    return 0;
}

int SecondsToLocalCalendar(int64_t seconds, CalendarTime& calendar) {
    const std::time_t t = static_cast<std::time_t>(seconds);
    std::tm tm;
    if (!localtime_r(&t, &tm)) return -1;
    FromTm(tm, 0, calendar);
    return 0;
}

void BiasedSecondsToLocalCalendar(int64_t seconds, int bias_hours, int milliseconds,
                                  CalendarTime& calendar) {
    const std::time_t t = static_cast<std::time_t>(seconds + bias_hours * kSecondsPerHour);
    std::tm tm;
    if (localtime_r(&t, &tm)) FromTm(tm, milliseconds, calendar);
}

void BiasedSecondsToUtcCalendar(int64_t seconds, int bias_hours, int milliseconds,
                                CalendarTime& calendar) {
    const std::time_t t = static_cast<std::time_t>(seconds + bias_hours * kSecondsPerHour);
    std::tm tm;
    if (gmtime_r(&t, &tm)) FromTm(tm, milliseconds, calendar);
}

int64_t CalendarToBiasedSeconds(const CalendarTime& c, int bias_hours) {
    if (c.year < 1900 || c.year > 2038 || c.month < 1 || c.month > 12 || c.day < 1 || c.day > 31 ||
        c.hour < 0 || c.hour > 23 || c.minute < 0 || c.minute > 59 || c.second < 0 || c.second > 59)
        return 0;
    std::tm tm = ToTm(c, 0);
    return static_cast<int64_t>(std::mktime(&tm)) - bias_hours * kSecondsPerHour;
}

int64_t UtcFieldsAsLocalSeconds(int64_t utc_seconds) {
    const int64_t bucket = FloorDiv(utc_seconds, kSecondsPerHour);
    const uint32_t generation = g_generation.load(std::memory_order_relaxed);
    OffsetSlot& slot = t_slots[static_cast<uint64_t>(bucket) % kSlots];
    if (slot.generation != generation || slot.bucket != bucket) {
        const int64_t first = bucket * kSecondsPerHour;
        const int64_t last = first + kSecondsPerHour - 1;
        const int64_t delta_first = MktimeOfUtcFields(first) - first;
        const int64_t delta_last = MktimeOfUtcFields(last) - last;
        slot = OffsetSlot{bucket, delta_first, generation, delta_first == delta_last};
    }
    return slot.uniform ? utc_seconds + slot.delta : MktimeOfUtcFields(utc_seconds);
}

void ReloadTimeZone() {
    tzset();
    g_generation.fetch_add(1, std::memory_order_relaxed);
}

std::string TimeStampText(int64_t seconds, int milliseconds) {
    CalendarTime c;
    SecondsToLocalCalendar(seconds, c);
    return TimeStampText(c.year, c.month, c.day, c.hour, c.minute, c.second, milliseconds);
}

}  // namespace kestrel
