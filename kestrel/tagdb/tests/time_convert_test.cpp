#include "kestrel/tagdb/time_convert.h"

#include <gtest/gtest.h>

#include <ctime>

#include "common/tests/scoped_time_zone.h"

namespace kestrel {
namespace {

TEST(FileTime, SplitsIntoSecondsAndMilliseconds) {
    int64_t seconds = 0;
    uint16_t ms = 0;
    EXPECT_EQ(UnixToFileTime(0, 0), kFileTimeUnixEpoch);
    ASSERT_EQ(FileTimeToUnix(UnixToFileTime(1700000000, 789) + 9999, seconds, ms), 0);
    EXPECT_EQ(seconds, 1700000000);
    EXPECT_EQ(ms, 789);
    ASSERT_EQ(FileTimeToUnix(kFileTimeUnixEpoch - 1, seconds, ms), 0);  // rounds toward the past
    EXPECT_EQ(seconds, -1);
    EXPECT_EQ(ms, 999);
    EXPECT_EQ(FileTimeToUnix(1ULL << 63, seconds, ms), -1);
}

TEST(CalendarToBiasedSeconds, RangeChecksThenLocalStandardTimeMinusBias) {
    ScopedTimeZone zone(kZoneNewYork);
    struct Case {
        TimeParts calendar;
        int bias_hours;
        int64_t seconds;
    };
    const Case cases[] = {
        {{2039, 1, 1, 0, 0, 0}, 0, 0},
        {{1899, 12, 31, 0, 0, 0}, 0, 0},
        {{2020, 0, 1, 0, 0, 0}, 0, 0},
        {{2020, 1, 32, 0, 0, 0}, 0, 0},
        {{2020, 1, 1, 0, 60, 0}, 0, 0},
        {{2020, 1, 1, 0, 0, 0}, 0, 1577836800 + 5 * 3600},
        {{2020, 1, 1, 0, 0, 0}, 8, 1577836800 + 5 * 3600 - 8 * 3600},
        // Daylight saving is off: a July time is read as EST (UTC-5), not EDT.
        {{2020, 7, 1, 12, 0, 0}, 0, 1593604800 + 5 * 3600},
    };
    for (const Case& c : cases)
        EXPECT_EQ(CalendarToBiasedSeconds(c.calendar, c.bias_hours), c.seconds)
            << c.calendar.year << "-" << c.calendar.month << "-" << c.calendar.day;
}

// The cached offset must give what mktime gives for every second, including the hours around
// daylight-saving changes and a zone whose change is half an hour.
TEST(UtcFieldsAsLocalSeconds, EqualsMktimeThroughAYear) {
    for (const char* name : {kZoneUtc, kZoneNewYork, kZoneBerlin, kZoneLordHowe}) {
        ScopedTimeZone zone(name);
        const int64_t start = 1704067200;  // 2024-01-01 UTC
        for (int64_t u = start; u < start + 366 * 86400; u += 601) {
            std::time_t t = static_cast<std::time_t>(u);
            std::tm fields;
            gmtime_r(&t, &fields);
            fields.tm_isdst = -1;
            const int64_t expected = std::mktime(&fields);
            ASSERT_EQ(UtcFieldsAsLocalSeconds(u), expected) << name << " at " << u;
        }
    }
}

}  // namespace
}  // namespace kestrel
