/*
 * Checks the time conversions against fixed moments. UtcPartsToUnix must give exact seconds and
 * refuse out-of-range parts, and each accepted case must come back unchanged through
 * UnixToUtcParts. The local-clock functions run under a ScopedTimeZone so their results do not
 * depend on the host's zone. The time-stamp text and the zone generation number are checked too.
 */
#include "common/time_parts.h"

#include <gtest/gtest.h>

#include "common/tests/scoped_time_zone.h"

namespace kestrel {
namespace {

TEST(UtcPartsToUnix, ExactAndRefusesInvalidParts) {
    struct Case {
        TimeParts parts;
        int result;
        int64_t seconds;
    };
    // 2147483647 is the largest 32-bit signed value. 2001 is not a leap year, so its 29 February
    // is refused. 1600 lies below the accepted range, which starts at 1601.
    const Case cases[] = {
        {{1970, 1, 1, 0, 0, 0}, 0, 0},
        {{2038, 1, 19, 3, 14, 7}, 0, 2147483647},
        {{2000, 2, 29, 23, 59, 59}, 0, 951868799},
        {{1601, 1, 1, 0, 0, 0}, 0, -11644473600},
        {{1969, 12, 31, 23, 59, 59}, 0, -1},
        {{2001, 2, 29, 0, 0, 0}, -1, 0},
        {{2024, 13, 1, 0, 0, 0}, -1, 0},
        {{2024, 1, 1, 24, 0, 0}, -1, 0},
        {{1600, 12, 31, 0, 0, 0}, -1, 0},
    };
    for (const Case& c : cases) {
        int64_t seconds = 0;
        EXPECT_EQ(UtcPartsToUnix(c.parts, seconds), c.result) << c.parts.year;
        if (c.result == 0) {
            EXPECT_EQ(seconds, c.seconds) << c.parts.year;
            // The platform's UTC breakdown is the inverse.
            TimeParts back;
            ASSERT_TRUE(UnixToUtcParts(seconds, 0, back));
            EXPECT_EQ(back, c.parts);
        }
    }
}

TEST(UnixToParts, LocalAndUtcBreakDownPassingMillisecondsThrough) {
    ScopedTimeZone zone(kZoneNewYork);
    TimeParts local;
    // 7200 seconds is 02:00 UTC on 1970-01-01. The expected local parts, 21:00 the day before, are
    // five hours behind, and 123 comes through as the millisecond.
    ASSERT_TRUE(UnixToLocalParts(2 * 3600, 123, local));
    EXPECT_EQ(local, (TimeParts{1969, 12, 31, 21, 0, 0, 123}));
    TimeParts utc;
    ASSERT_TRUE(UnixToUtcParts(2 * 3600, 7, utc));
    EXPECT_EQ(utc, (TimeParts{1970, 1, 1, 2, 0, 0, 7}));

    const TimeParts before{1, 2, 3, 4, 5, 6, 7};
    TimeParts untouched = before;
    // 2^60 seconds is too far out to break down, so both calls must fail and leave the parts as
    // they were.
    EXPECT_FALSE(UnixToLocalParts(int64_t{1} << 60, 0, untouched));
    EXPECT_FALSE(UnixToUtcParts(int64_t{1} << 60, 0, untouched));
    EXPECT_EQ(untouched, before);
}

TEST(LocalPartsToUnix, ZoneDecidesOrStandardTime) {
    ScopedTimeZone zone(kZoneNewYork);
    const TimeParts winter{2020, 1, 1, 0, 0, 0, 0};
    const TimeParts summer{2020, 7, 1, 12, 0, 0, 0};
    // In January both modes give the standard offset; they differ only in July.
    EXPECT_EQ(LocalPartsToUnix(winter, DaylightSaving::kByZone), 1577836800 + 5 * 3600);
    EXPECT_EQ(LocalPartsToUnix(winter, DaylightSaving::kOff), 1577836800 + 5 * 3600);
    EXPECT_EQ(LocalPartsToUnix(summer, DaylightSaving::kByZone), 1593604800 + 4 * 3600);  // EDT
    EXPECT_EQ(LocalPartsToUnix(summer, DaylightSaving::kOff), 1593604800 + 5 * 3600);     // EST
}

TEST(TimeStampText, LocalCalendarWithMilliseconds) {
    EXPECT_EQ(TimeStampText(TimeParts{2026, 1, 2, 3, 4, 5, 6}), "2026-01-02 03:04:05 006");
    {
        ScopedTimeZone zone(kZoneUtc);
        // 86400 + 3661 is one day plus 1 h 1 min 1 s.
        EXPECT_EQ(TimeStampText(86400 + 3661, 5), "1970-01-02 01:01:01 005");
    }
    // The UTC zone's scope has closed, so only Berlin is in force here.
    ScopedTimeZone zone(kZoneBerlin);
    EXPECT_EQ(TimeStampText(1719835200, 999), "2024-07-01 14:00:00 999");  // 12:00 UTC, CEST
}

TEST(TimeZoneGeneration, EveryReloadChangesIt) {
    const uint32_t before = TimeZoneGeneration();
    ReloadTimeZone();
    EXPECT_NE(TimeZoneGeneration(), before);
}

}  // namespace
}  // namespace kestrel
