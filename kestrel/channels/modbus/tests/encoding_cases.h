/*
 * Lists, for each register data encoding, a tag value and the exact register bytes a read answer
 * must carry for it, so the codec test and the server-level test check against one table. A case
 * gives an encoding code, a register count that only the text and reserve codes use, the value the
 * tag holds and the expected bytes in wire order. Values of another kind than the encoding's own
 * (text for u16, int for f32, double for text) show how each encoding converts what it is given.
 */
#pragma once
// Register bytes of every data encoding, written out by hand from the encoding table, with the
// value that produces them. Shared by the codec test and the test that reads them through the
// real server.
#include <cstdint>
#include <vector>

#include "kestrel/channels/modbus/tests/test_support.h"

namespace kestrel::mbtest {

// One expected read: encoding code plus register count decide how value is laid out, and wire is
// the result that must match byte for byte.
struct EncodingCase {
    // Case label, shown through SCOPED_TRACE when a comparison fails.
    const char* name;
    uint16_t encoding;
    uint16_t count;  // register count of encodings 20-22
    // The tag's current value; int, int64, real, text and the empty TagValue all appear, so each
    // conversion path is covered.
    TagValue value;
    std::vector<uint8_t> wire;  // the tag's registers in a read answer
};

// pi as a single is 0x40490FDB, as a double 0x400921FB54442D18: every byte differs, so each
// byte order shows.
constexpr double kPiSingle = 3.1415927410125732;
// kPiSingle is the float nearest pi written out as a double, so encoding it as a single loses
// nothing and the f32 cases can expect exact bytes.
constexpr double kPiDouble = 3.141592653589793;

// Builds a new vector on each call. Worked cases: 70000 is 0x11170, so u16 keeps 0x1170. A signed
// 32-bit value out of range, whether int64 4294967295 or double 2147483648.0, comes out as
// 0x80000000. The double -1.9 truncates toward zero to -1 and is stored as u32 0xFFFFFFFF.
inline std::vector<EncodingCase> ReadCases() {
    // Text takes count registers of two bytes each: "ABCDE" in 2 registers is cut to "ABCD", and
    // in 4 it is zero padded to 8 bytes. Code 22 swaps the two bytes inside each register, even
    // for GBK bytes. The reserve code 21 writes zeros whatever the value.
    return {
        {"u16 high first", 1, 0, IntValue(0x1234), {0x12, 0x34}},
        {"u16 keeps the low 16 bits", 1, 0, IntValue(70000), {0x11, 0x70}},
        {"u16 of -1", 1, 0, IntValue(-1), {0xFF, 0xFF}},
        {"u16 of a text reads its number", 1, 0, TextValue("12.7"), {0x00, 0x0C}},
        {"s16 high first", 2, 0, IntValue(-2), {0xFF, 0xFE}},
        {"u16 low first", 3, 0, IntValue(0x1234), {0x34, 0x12}},
        {"s16 low first", 4, 0, IntValue(-2), {0xFE, 0xFF}},
        {"u32 B3 B2 B1 B0", 5, 0, IntValue(0x12345678), {0x12, 0x34, 0x56, 0x78}},
        {"s32 B3 B2 B1 B0", 6, 0, IntValue(0x12345678), {0x12, 0x34, 0x56, 0x78}},
        {"u32 B2 B3 B0 B1", 7, 0, IntValue(0x12345678), {0x34, 0x12, 0x78, 0x56}},
        {"s32 B2 B3 B0 B1", 8, 0, IntValue(0x12345678), {0x34, 0x12, 0x78, 0x56}},
        {"u32 B1 B0 B3 B2", 9, 0, IntValue(0x12345678), {0x56, 0x78, 0x12, 0x34}},
        {"s32 B1 B0 B3 B2", 10, 0, IntValue(0x12345678), {0x56, 0x78, 0x12, 0x34}},
        {"u32 B0 B1 B2 B3", 11, 0, IntValue(0x12345678), {0x78, 0x56, 0x34, 0x12}},
        {"s32 B0 B1 B2 B3", 12, 0, IntValue(0x12345678), {0x78, 0x56, 0x34, 0x12}},
        {"u32 of 4294967295", 5, 0, Int64Value(4294967295LL), {0xFF, 0xFF, 0xFF, 0xFF}},
        {"s32 of 4294967295 is out of range",
         6,
         0,
         Int64Value(4294967295LL),
         {0x80, 0x00, 0x00, 0x00}},
        {"s32 of a double beyond int32", 6, 0, RealValue(2147483648.0), {0x80, 0x00, 0x00, 0x00}},
        {"u32 truncates a double toward zero", 5, 0, RealValue(-1.9), {0xFF, 0xFF, 0xFF, 0xFF}},
        {"f32 F3 F2 F1 F0", 13, 0, RealValue(kPiSingle), {0x40, 0x49, 0x0F, 0xDB}},
        {"f32 F2 F3 F0 F1", 14, 0, RealValue(kPiSingle), {0x49, 0x40, 0xDB, 0x0F}},
        {"f32 F1 F0 F3 F2", 15, 0, RealValue(kPiSingle), {0x0F, 0xDB, 0x40, 0x49}},
        {"f32 F0 F1 F2 F3", 16, 0, RealValue(kPiSingle), {0xDB, 0x0F, 0x49, 0x40}},
        {"f32 big endian 1.0", 13, 0, RealValue(1.0), {0x3F, 0x80, 0x00, 0x00}},
        {"f32 of an int", 16, 0, IntValue(1), {0x00, 0x00, 0x80, 0x3F}},
        {"f64 big endian",
         17,
         0,
         RealValue(kPiDouble),
         {0x40, 0x09, 0x21, 0xFB, 0x54, 0x44, 0x2D, 0x18}},
        {"f64 little endian",
         18,
         0,
         RealValue(kPiDouble),
         {0x18, 0x2D, 0x44, 0x54, 0xFB, 0x21, 0x09, 0x40}},
        {"f64 words swapped",
         19,
         0,
         RealValue(kPiDouble),
         {0x09, 0x40, 0xFB, 0x21, 0x44, 0x54, 0x18, 0x2D}},
        {"f64 words swapped 1.0", 19, 0, RealValue(1.0), {0xF0, 0x3F, 0, 0, 0, 0, 0, 0}},
        {"f64 of an int64", 17, 0, Int64Value(1), {0x3F, 0xF0, 0, 0, 0, 0, 0, 0}},
        {"text cut to the registers", 20, 2, TextValue("ABCDE"), {'A', 'B', 'C', 'D'}},
        {"text zero padded", 20, 4, TextValue("ABCDE"), {'A', 'B', 'C', 'D', 'E', 0, 0, 0}},
        {"text in GBK", 20, 3, TextValue("中文A"), {0xD6, 0xD0, 0xCE, 0xC4, 'A', 0}},
        {"text of a double", 20, 3, RealValue(1.5), {'1', '.', '5', '0', '0', '0'}},
        {"text of an int", 20, 2, IntValue(-42), {'-', '4', '2', 0}},
        {"text swapped per register", 22, 2, TextValue("ABCDE"), {'B', 'A', 'D', 'C'}},
        {"GBK text swapped", 22, 3, TextValue("中文A"), {0xD0, 0xD6, 0xC4, 0xCE, 0, 'A'}},
        {"reserve reads zeros", 21, 2, IntValue(7), {0, 0, 0, 0}},
    };
}

}  // namespace kestrel::mbtest
