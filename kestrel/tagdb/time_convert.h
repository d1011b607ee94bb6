#pragma once
// Time conversions between OPC file times, calendar fields and seconds since 1970.
#include <cstdint>
#include <string>

namespace kestrel {

// 100-ns ticks from 1601-01-01 to 1970-01-01 (both UTC).
constexpr uint64_t kFileTimeUnixEpoch = 116444736000000000ULL;
constexpr uint64_t kFileTimeTicksPerSecond = 10000000ULL;

struct CalendarTime {
    int year = 0;
    int month = 0;  // 1..12
    int day = 0;    // 1..31
    int hour = 0;
    int minute = 0;
    int second = 0;
    int millisecond = 0;
};

// Splits a file time into seconds since 1970 (UTC) and milliseconds. Returns -1 for a file time
// with the top bit set, which has no calendar form.
int FileTimeToUnix(uint64_t file_time, int64_t& seconds, uint16_t& milliseconds);
uint64_t UnixToFileTime(int64_t seconds, uint16_t milliseconds);

// UTC calendar fields -> seconds since 1970, exact to the second. Returns -1 when a field is
// out of range (month 1..12, day within the month, hour 0..23, minute and second 0..59, year
// 1601..30827).
int UtcCalendarToSeconds(const CalendarTime& calendar, int64_t& seconds);

// Seconds -> calendar fields on the local clock (milliseconds 0). Returns -1 when the platform
// cannot break the time down.
int SecondsToLocalCalendar(int64_t seconds, CalendarTime& calendar);

// Seconds plus bias_hours * 3600 broken down as local (or UTC) time; the milliseconds are passed
// through. A time the platform cannot break down leaves `calendar` unchanged.
void BiasedSecondsToLocalCalendar(int64_t seconds, int bias_hours, int milliseconds,
                                  CalendarTime& calendar);
void BiasedSecondsToUtcCalendar(int64_t seconds, int bias_hours, int milliseconds,
                                CalendarTime& calendar);

// Calendar fields as local time with daylight saving off, minus bias_hours * 3600. Returns 0
// (refused) unless year 1900..2038, month 1..12, day 1..31, hour 0..23, minute and second 0..59.
int64_t CalendarToBiasedSeconds(const CalendarTime& calendar, int bias_hours);

// The calendar fields of UTC seconds read as local time, as mktime() with the daylight-saving
// decision left to the platform would give. Cached per hour, so it is cheap enough for every
// value update.
int64_t UtcFieldsAsLocalSeconds(int64_t utc_seconds);
// Re-reads the time zone (tzset) and forgets cached offsets; call after TZ has changed.
void ReloadTimeZone();

// "%04d-%02d-%02d %02d:%02d:%02d %03d" of the local calendar of seconds and the milliseconds.
std::string TimeStampText(int64_t seconds, int milliseconds);

}  // namespace kestrel
