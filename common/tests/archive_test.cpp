/*
 * Unit tests of CFSArchive, which writes into a growing buffer or reads from a given one and keeps
 * a sticky error flag. They fix the little-endian layout, string lengths of 16 or 32 bits, and
 * round trips of every value kind. They also cover what failed and short reads leave behind, the
 * growth steps of the buffer, the cut of overlong strings, and calls in the wrong direction.
 */
#include "common/archive.h"

#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <string>
#include <vector>

namespace kestrel {
namespace {

// Lets expected bytes be written as ints and character literals.
std::vector<uint8_t> Bytes(std::initializer_list<int> v) {
    return std::vector<uint8_t>(v.begin(), v.end());
}

TEST(CFSArchive, WritesTheFileLayoutByteForByte) {
    CFSArchive ar;
    ar.WriteU8(0x7F);
    ar.WriteU16(0x1234);
    ar.WriteI32(-2);
    ar.WriteF32(1.0f);
    ar.WriteString("ab");
    ar.WriteString("");
    ar.WriteI64(0x0102030405060708);
    ar.WriteF64(-2.0);
    // Little-endian throughout: 0x1234 is 34 12, -2 is FE FF FF FF, and the float 1.0 is 00 00 80
    // 3F. Strings carry a 16-bit length and no terminator, so the empty string is just 00 00.
    const std::vector<uint8_t> expected =
        Bytes({0x7F, 0x34, 0x12, 0xFE, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x80, 0x3F,  //
               0x02, 0x00, 'a',  'b',  0x00, 0x00,                                //
               0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01,                    //
               0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xC0});
    EXPECT_FALSE(ar.Error());
    EXPECT_EQ(ar.TakeBytes(), expected);
    // TakeBytes moves the buffer out and leaves the archive empty.
    EXPECT_EQ(ar.Size(), 0u);
}

TEST(CFSArchive, ThirtyTwoBitStringModeCarriesA32BitLength) {
    // The arguments are initial capacity, growth step and string length mode.
    CFSArchive ar(1024, 4096, CFSArchive::StringLength::k32);
    ar.WriteString("xyz");
    EXPECT_EQ(ar.TakeBytes(), Bytes({0x03, 0x00, 0x00, 0x00, 'x', 'y', 'z'}));
}

TEST(CFSArchive, RoundTripsEveryKindInBothModes) {
    for (auto mode : {CFSArchive::StringLength::k16, CFSArchive::StringLength::k32}) {
        CFSArchive w(1024, 4096, mode);
        w.WriteU8(200);
        w.WriteU16(65535);
        w.WriteI16(-300);
        w.WriteI32(std::numeric_limits<int32_t>::min());
        w.WriteU32(0xDEADBEEF);
        w.WriteI64(-1234567890123LL);
        w.WriteF32(3.5f);
        w.WriteF64(-0.125);
        // Built with an explicit length of 4, so the embedded NUL is part of the string and must
        // survive.
        w.WriteString(std::string("\xD6\xD0\0z", 4));
        const std::vector<uint8_t> bytes = w.TakeBytes();

        CFSArchive r(bytes.data(), bytes.size(), mode);
        uint8_t u8 = 0;
        uint16_t u16 = 0;
        int16_t i16 = 0;
        int32_t i32 = 0;
        uint32_t u32 = 0;
        int64_t i64 = 0;
        float f32 = 0;
        double f64 = 0;
        std::string s;
        EXPECT_TRUE(r.ReadU8(u8) && r.ReadU16(u16) && r.ReadI16(i16) && r.ReadI32(i32) &&
                    r.ReadU32(u32) && r.ReadI64(i64) && r.ReadF32(f32) && r.ReadF64(f64) &&
                    r.ReadString(s));
        EXPECT_EQ(u8, 200);
        EXPECT_EQ(u16, 65535);
        EXPECT_EQ(i16, -300);
        EXPECT_EQ(i32, std::numeric_limits<int32_t>::min());
        EXPECT_EQ(u32, 0xDEADBEEFu);
        EXPECT_EQ(i64, -1234567890123LL);
        EXPECT_EQ(f32, 3.5f);
        EXPECT_EQ(f64, -0.125);
        EXPECT_EQ(s, std::string("\xD6\xD0\0z", 4));
        // Nothing left over means each read took exactly as many bytes as its write.
        EXPECT_EQ(r.Remaining(), 0u);
        EXPECT_FALSE(r.Error());
    }
}

TEST(CFSArchive, ReadingPastTheEndFlagsAndLeavesTargetUnchanged) {
    const std::vector<uint8_t> three = Bytes({1, 2, 3});
    struct Case {
        const char* what;
        bool (*read)(CFSArchive&);
    };
    // Each case asks for 4 or 8 bytes, more than the 3 that are there.
    const Case cases[] = {
        {"u32",
         [](CFSArchive& a) {
             uint32_t v = 77;
             return !a.ReadU32(v) && v == 77;
         }},
        {"i32",
         [](CFSArchive& a) {
             int32_t v = 77;
             return !a.ReadI32(v) && v == 77;
         }},
        {"i64",
         [](CFSArchive& a) {
             int64_t v = 77;
             return !a.ReadI64(v) && v == 77;
         }},
        {"f64",
         [](CFSArchive& a) {
             double v = 7.5;
             return !a.ReadF64(v) && v == 7.5;
         }},
        {"f32",
         [](CFSArchive& a) {
             float v = 7.5f;
             return !a.ReadF32(v) && v == 7.5f;
         }},
        {"bytes",
         [](CFSArchive& a) {
             char b[4] = {'k', 'k', 'k', 'k'};
             return !a.ReadBytes(b, 4) && b[0] == 'k';
         }},
    };
    for (const Case& c : cases) {
        CFSArchive r(three.data(), three.size());
        EXPECT_TRUE(c.read(r)) << c.what;
        EXPECT_TRUE(r.Error()) << c.what;
        // A failed read consumes nothing: the position stays at 0.
        EXPECT_EQ(r.Position(), 0u) << c.what;
    }
    // The flag stays once set, even when later reads fit.
    CFSArchive r(three.data(), three.size());
    uint32_t v = 0;
    uint16_t w = 0;
    EXPECT_FALSE(r.ReadU32(v));
    EXPECT_TRUE(r.ReadU16(w));
    // The failed ReadU32 left the position at 0, so this reads the first two bytes 01 02 as
    // 0x0201.
    EXPECT_EQ(w, 0x0201);
    EXPECT_TRUE(r.Error());
}

TEST(CFSArchive, StringLongerThanTheBufferTakesWhatIsThere) {
    struct Case {
        CFSArchive::StringLength mode;
        std::vector<uint8_t> bytes;
        std::string expected;
    };
    // Declared lengths of 16, 65535 and about 4 billion each exceed the bytes left. The read takes
    // the bytes that are there, fails, and stops at the end of the buffer.
    const Case cases[] = {
        {CFSArchive::StringLength::k16, Bytes({0x10, 0x00, 'a', 'b'}), "ab"},
        {CFSArchive::StringLength::k16, Bytes({0xFF, 0xFF}), ""},
        // A length near 4 GiB must not be trusted for an allocation.
        {CFSArchive::StringLength::k32, Bytes({0xFF, 0xFF, 0xFF, 0xFF, 'x', 'y', 'z'}), "xyz"},
    };
    for (const Case& c : cases) {
        CFSArchive r(c.bytes.data(), c.bytes.size(), c.mode);
        std::string s = "old";
        EXPECT_FALSE(r.ReadString(s));
        EXPECT_EQ(s, c.expected);
        // A capacity below 64 shows the claimed length was not used to reserve memory.
        EXPECT_LT(s.capacity(), 64u);
        EXPECT_TRUE(r.Error());
        EXPECT_EQ(r.Remaining(), 0u);
    }
    // A length field that is itself cut leaves the string alone.
    const std::vector<uint8_t> one = Bytes({0x05});
    CFSArchive r(one.data(), one.size());
    std::string s = "old";
    EXPECT_FALSE(r.ReadString(s));
    // With only one of the two length bytes present, the string keeps its old value.
    EXPECT_EQ(s, "old");
    EXPECT_TRUE(r.Error());
}

TEST(CFSArchive, HugeCountReadsStopAtTheEndOfTheBuffer) {
    // A list of strings whose count claims 65535 entries but holds one.
    const std::vector<uint8_t> bytes = Bytes({0xFF, 0xFF, 0x01, 0x00, 'q'});
    CFSArchive r(bytes.data(), bytes.size());
    uint16_t count = 0;
    ASSERT_TRUE(r.ReadU16(count));
    std::vector<std::string> items;
    // The loop checks Error on each pass, so a count of 65535 costs only one extra pass after the
    // data runs out. That second read finds no length field and leaves its fresh string empty.
    for (uint16_t i = 0; i < count && !r.Error(); ++i) {
        std::string s;
        r.ReadString(s);
        items.push_back(s);
    }
    EXPECT_TRUE(r.Error());
    EXPECT_EQ(items.size(), 2u);
    EXPECT_EQ(items[0], "q");
    EXPECT_EQ(items[1], "");
}

TEST(CFSArchive, BufferGrowsInWholeStepsOf4096) {
    struct Case {
        size_t initial, step, write, capacity;
    };
    // Capacity starts at no less than 1024 and the step at no less than 4096, rounded up to a
    // multiple of 4096. Growth adds as many whole steps as the write needs.
    const Case cases[] = {
        {10, 100, 1024, 1024},  // both raised to their minimum
        {10, 100, 1025, 1024 + 4096},
        {1024, 5000, 1025, 1024 + 8192},  // step rounded up to 8192
        {1024, 4096, 20000, 1024 + 5 * 4096},
        {3000, 4096, 3000, 3000},
    };
    for (const Case& c : cases) {
        CFSArchive ar(c.initial, c.step);
        EXPECT_GE(ar.Capacity(), 1024u);
        const std::vector<uint8_t> data(c.write, 0xAB);
        ar.WriteBytes(data.data(), data.size());
        // For 20000 bytes from 1024, four steps reach only 17408, so five are added to give 21504.
        // A write that fits exactly, 3000 into 3000 or 1024 into 1024, does not grow the buffer.
        EXPECT_EQ(ar.Capacity(), c.capacity) << c.initial << "/" << c.step << "/" << c.write;
        EXPECT_EQ(ar.Size(), c.write);
        EXPECT_EQ(std::memcmp(ar.Data(), data.data(), data.size()), 0);
    }
}

TEST(CFSArchive, OverlongStringIsCutAtTheSixteenBitLimitAndFlagged) {
    CFSArchive ar;
    // 70000 exceeds the 16-bit length limit, so the writer stores 65535 bytes with length 65535
    // and sets the error flag.
    ar.WriteString(std::string(70000, 'x'));
    EXPECT_TRUE(ar.Error());
    const std::vector<uint8_t> bytes = ar.TakeBytes();
    ASSERT_EQ(bytes.size(), 2u + 65535u);
    CFSArchive r(bytes.data(), bytes.size());
    std::string s;
    // The cut form is consistent, so reading it back succeeds.
    EXPECT_TRUE(r.ReadString(s));
    EXPECT_EQ(s.size(), 65535u);
}

TEST(CFSArchive, WrongDirectionIsAnError) {
    CFSArchive w;
    uint8_t v = 9;
    // A default-constructed archive writes; reading from it fails without touching the target.
    EXPECT_FALSE(w.ReadU8(v));
    EXPECT_EQ(v, 9);
    EXPECT_TRUE(w.Error());

    const uint8_t b[1] = {1};
    CFSArchive r(b, 1);
    r.WriteU8(5);
    EXPECT_TRUE(r.Error());
    // An archive built over a buffer reads; the refused write leaves its size at the buffer's 1
    // byte.
    EXPECT_EQ(r.Size(), 1u);
}

}  // namespace
}  // namespace kestrel
