/*
 * Checks both checksums against fixed check values and empty input, and checks FormatText's
 * printf-style output and its 4095-byte result limit.
 */
#include <gtest/gtest.h>

#include <string>

#include "common/checksum.h"
#include "common/format.h"

namespace kestrel {
namespace {

const uint8_t* U8(const char* s) {
    return reinterpret_cast<const uint8_t*>(s);
}

TEST(Checksum, KnownValues) {
    EXPECT_EQ(Crc16Modbus(U8("123456789"), 9), 0x4B37);
    // Read holding register 0 of unit 1: the frame ends in 84 0A on the wire.
    const uint8_t frame[] = {0x01, 0x03, 0x00, 0x00, 0x00, 0x01};
    EXPECT_EQ(Crc16Modbus(frame, sizeof(frame)), 0x0A84);
    // With no bytes the Modbus CRC returns its starting value unchanged, while CRC-32's final
    // inversion of its all-ones start yields zero.
    EXPECT_EQ(Crc16Modbus(nullptr, 0), 0xFFFF);

    EXPECT_EQ(Crc32(U8("123456789"), 9), 0xCBF43926u);
    EXPECT_EQ(Crc32(U8("The quick brown fox jumps over the lazy dog"), 43), 0x414FA339u);
    EXPECT_EQ(Crc32(nullptr, 0), 0u);
}

TEST(FormatText, FollowsPrintfRules) {
    EXPECT_EQ(FormatText("%s=%d %08X %.2f", "x", -5, 0x80010119u, 1.5), "x=-5 80010119 1.50");
    EXPECT_EQ(FormatText("plain"), "plain");
}

TEST(FormatText, ResultMustFitIn4095Bytes) {
    const std::string fits(4095, 'a');
    EXPECT_EQ(FormatText("%s", fits.c_str()), fits);
    // One byte past the limit gives the failure text, not a truncated result.
    const std::string too_long(4096, 'a');
    EXPECT_EQ(FormatText("%s", too_long.c_str()), "*String Format Failed!");
    EXPECT_EQ(FormatText("%s%s", fits.c_str(), "b"), "*String Format Failed!");
}

}  // namespace
}  // namespace kestrel
