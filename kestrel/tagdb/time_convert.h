#pragma once
// Time conversions of the tag database: OPC file times to seconds since 1970 and the local
// readings of value and event time stamps. Calendar parts are common/time_parts.h.
#include <cstdint>

#include "common/file_time.h"
#include "common/time_parts.h"

namespace kestrel {

// Splits a file time into seconds since 1970 (UTC) and milliseconds. Returns -1 for a file time
// with the top bit set, which has no calendar form.
int FileTimeToUnix(uint64_t file_time, int64_t& seconds, uint16_t& milliseconds);
uint64_t UnixToFileTime(int64_t seconds, uint16_t milliseconds);

// Calendar parts as local time with daylight saving off, minus bias_hours * 3600. Returns 0
// (refused) unless year 1900..2038, month 1..12, day 1..31, hour 0..23, minute and second 0..59.
int64_t CalendarToBiasedSeconds(const TimeParts& calendar, int bias_hours);

// The calendar parts of UTC seconds read as local time, as mktime() with the daylight-saving
// decision left to the platform would give. Cached per hour, so it is cheap enough for every
// value update; ReloadTimeZone (common/time_parts.h) empties the cache.
int64_t UtcFieldsAsLocalSeconds(int64_t utc_seconds);

}  // namespace kestrel
