/*
 * Checks conversion between Unix milliseconds and FILETIME ticks, shifting by milliseconds, and
 * that the current time is later than a fixed past instant.
 */
#include "kestrel/opc/filetime.h"

#include <gtest/gtest.h>

namespace kestrel {
namespace {

TEST(FileTime, ConvertsToAndFromUnixMilliseconds) {
    // This is the tick count that Unix time zero maps to.
    EXPECT_EQ(FileTimeFromUnixMs(0).ticks, 116444736000000000ULL);
    const FILETIME t = FileTimeFromUnixMs(1700000000123);
    EXPECT_EQ(FileTimeToUnixMs(t), 1700000000123);
    // FileTimeAddMs accepts a negative offset; here it drops exactly the 123 milliseconds.
    EXPECT_EQ(FileTimeToUnixMs(FileTimeAddMs(t, -123)), 1700000000000);
    EXPECT_GT(FileTimeNow(), FileTimeFromUnixMs(1700000000000));
}

}  // namespace
}  // namespace kestrel
