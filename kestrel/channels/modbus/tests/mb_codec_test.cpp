// The Modbus codec alone: data encodings, frame recognition, the register map and the function
// code handlers, all driven by byte arrays.
#include <gtest/gtest.h>

#include <cstring>

#include "kestrel/channels/modbus/mb_encoding.h"
#include "kestrel/channels/modbus/mb_frame.h"
#include "kestrel/channels/modbus/mb_handlers.h"
#include "kestrel/channels/modbus/mb_register_map.h"
#include "kestrel/channels/modbus/tests/encoding_cases.h"
#include "kestrel/channels/modbus/tests/test_support.h"
#include "kestrel/write_route/io_writer.h"

namespace kestrel::mbtest {
namespace {

using Bytes = std::vector<uint8_t>;

// ---- encodings ----

TEST(ModbusEncoding, ReadAnswersCarryTheTableBytes) {
    // Each case encodes into a buffer whose tag bytes start at zero and whose two bytes after them
    // are 0xEE, so any write past the tag's registers changes a guard byte.
    for (const EncodingCase& c : ReadCases()) {
        SCOPED_TRACE(c.name);
        Bytes out(c.wire.size() + 2, 0xEE);  // a guard register after the tag
        std::memset(out.data(), 0, c.wire.size());
        // The last argument is the room in registers, the wire size over two; an f64 case passes
        // 4.
        EncodeRegisters(c.encoding, c.count, c.value, out.data(),
                        static_cast<int>(c.wire.size() / 2));
        EXPECT_EQ(Bytes(out.begin(), out.begin() + static_cast<long>(c.wire.size())), c.wire);
        EXPECT_EQ(out[c.wire.size()], 0xEE);
        EXPECT_EQ(out[c.wire.size() + 1], 0xEE);
    }
}

// EncodeRegisters returns the number of registers it filled. A numeric tag needing more room than
// it is given returns 0 and leaves the buffer alone, while text is cut to the room left.
TEST(ModbusEncoding, TagsThatDoNotFitTheRangeAreSkippedAndTextsAreCut) {
    uint8_t out[8] = {};
    // A 32-bit, single or double tag with too little room contributes nothing.
    EXPECT_EQ(EncodeRegisters(5, 0, IntValue(-1), out, 1), 0);
    EXPECT_EQ(EncodeRegisters(13, 0, RealValue(1.0), out, 1), 0);
    EXPECT_EQ(EncodeRegisters(17, 0, RealValue(1.0), out, 3), 0);
    EXPECT_EQ(Bytes(out, out + 8), Bytes(8, 0));
    // A text tag at the last register of the range occupies just that register.
    EXPECT_EQ(EncodeRegisters(20, 4, TextValue("ABCDE"), out, 1), 1);
    // Only the first register holds 'A','B'. The third byte still being 0 shows nothing was
    // written past it.
    EXPECT_EQ(Bytes(out, out + 3), (Bytes{'A', 'B', 0}));
    // Bit tags, register count 0 and unknown codes write nothing.
    EXPECT_EQ(EncodeRegisters(0, 3, IntValue(1), out + 4, 2), 0);
    EXPECT_EQ(EncodeRegisters(20, 0, TextValue("X"), out + 4, 2), 0);
    EXPECT_EQ(EncodeRegisters(23, 0, IntValue(1), out + 4, 2), 0);
    EXPECT_EQ(Bytes(out + 4, out + 8), Bytes(4, 0));
    // No value yet reads as 0.
    EXPECT_EQ(EncodeRegisters(2, 0, TagValue{}, out, 1), 1);
    EXPECT_EQ(Bytes(out, out + 2), (Bytes{0, 0}));
}

// TagBit takes the value as an integer and keeps bit 0. A real is truncated toward zero: 3.9 gives
// 3, odd, and -2.5 gives -2, even. An int64 0x100000001 keeps low bit 1. Text reads its leading
// number, so " 7abc" gives 7 and "x1" gives 0.
TEST(ModbusEncoding, BitOfAValueIsTheLowBitOfItsInteger) {
    struct Case {
        TagValue value;
        int bit;
    };
    for (const Case& c :
         {Case{IntValue(1), 1}, Case{IntValue(2), 0}, Case{IntValue(-1), 1},
          Case{Int64Value(0x100000001LL), 1}, Case{RealValue(3.9), 1}, Case{RealValue(-2.5), 0},
          Case{TextValue(" 7abc"), 1}, Case{TextValue("x1"), 0}, Case{TagValue{}, 0}}) {
        EXPECT_EQ(TagBit(c.value), c.bit);
    }
}

// One write decode: encoding and count, the register bytes with the byte offset to start from, the
// expected return code and, when that is 0, the expected kind with its number, text or block.
struct DecodeCase {
    const char* name;
    uint16_t encoding;
    uint16_t count;
    Bytes data;
    // Byte offset into data where the tag's registers begin. The length passed is always the whole
    // data size, so offset 4 on two bytes is too short.
    int offset;
    int result;
    int32_t kind;
    double number;  // kinds 1 and 2
    std::string text;
    Bytes block;
};

// Worked decodes: a bit tag takes the whole register (0x1234). u32 0xFFFFFFFE becomes int32 -2
// because the result keeps 32 signed bits. Code 19 reads 1.0 from 0 … 0x3F 0xF0, an order unlike
// its read answer. Text stops at the first zero or at the end of data. A block is zero filled to
// count registers, so 3 bytes become 4.
TEST(ModbusEncoding, WrittenDataDecodesByTheTable) {
    // Errors: short data and an unknown code both give kDecodeTooShort, text or block with count 0
    // gives kDecodeNoCount, and NaN or infinity, in either word order, gives kDecodeNotFinite. The
    // largest finite single still decodes.
    const std::vector<DecodeCase> cases = {
        {"bit tag writes the register", 0, 3, {0x12, 0x34}, 0, 0, 1, 0x1234, "", {}},
        {"u16 high first", 1, 0, {0x80, 0x01}, 0, 0, 1, 32769, "", {}},
        {"s16 high first", 2, 0, {0x80, 0x01}, 0, 0, 1, -32767, "", {}},
        {"u16 low first", 3, 0, {0x01, 0x80}, 0, 0, 1, 32769, "", {}},
        {"s16 low first", 4, 0, {0x01, 0x80}, 0, 0, 1, -32767, "", {}},
        {"at an offset", 1, 0, {0, 1, 0, 2}, 2, 0, 1, 2, "", {}},
        {"u32 above int32 keeps its bits", 5, 0, {0xFF, 0xFF, 0xFF, 0xFE}, 0, 0, 1, -2, "", {}},
        {"u32 B2 B3 B0 B1", 7, 0, {0x34, 0x12, 0x78, 0x56}, 0, 0, 1, 0x12345678, "", {}},
        {"u32 B1 B0 B3 B2", 9, 0, {0x56, 0x78, 0x12, 0x34}, 0, 0, 1, 0x12345678, "", {}},
        {"s32 B0 B1 B2 B3", 12, 0, {0x78, 0x56, 0x34, 0x12}, 0, 0, 1, 0x12345678, "", {}},
        {"f32 big endian", 13, 0, {0x3F, 0x80, 0, 0}, 0, 0, 2, 1.0, "", {}},
        {"f32 F2 F3 F0 F1", 14, 0, {0x80, 0x3F, 0, 0}, 0, 0, 2, 1.0, "", {}},
        {"f32 F1 F0 F3 F2", 15, 0, {0, 0, 0x3F, 0x80}, 0, 0, 2, 1.0, "", {}},
        {"f32 little endian", 16, 0, {0, 0, 0x80, 0x3F}, 0, 0, 2, 1.0, "", {}},
        {"f64 big endian",
         17,
         0,
         {0x40, 0x09, 0x21, 0xFB, 0x54, 0x44, 0x2D, 0x18},
         0,
         0,
         2,
         kPiDouble,
         "",
         {}},
        {"f64 little endian",
         18,
         0,
         {0x18, 0x2D, 0x44, 0x54, 0xFB, 0x21, 0x09, 0x40},
         0,
         0,
         2,
         kPiDouble,
         "",
         {}},
        {"f64 written order differs from read",
         19,
         0,
         {0, 0, 0, 0, 0, 0, 0x3F, 0xF0},
         0,
         0,
         2,
         1.0,
         "",
         {}},
        {"text ends at the first zero", 20, 3, {'A', 'B', 0, 'C', 'D', 0}, 0, 0, 3, 0, "AB", {}},
        {"text limited by the data", 20, 4, {'A', 'B', 'C'}, 0, 0, 3, 0, "ABC", {}},
        {"swapped text", 22, 2, {'B', 'A', 'D', 'C'}, 0, 0, 3, 0, "ABCD", {}},
        {"GBK text", 20, 2, {0xD6, 0xD0, 0xCE, 0xC4}, 0, 0, 3, 0, "中文", {}},
        {"block zero filled", 21, 2, {1, 2, 3}, 0, 0, 4, 0, "", {1, 2, 3, 0}},
        {"u16 needs two bytes", 1, 0, {0x12}, 0, kDecodeTooShort, 0, 0, "", {}},
        {"u32 needs four bytes", 5, 0, {1, 2, 3}, 0, kDecodeTooShort, 0, 0, "", {}},
        {"f64 needs eight bytes", 17, 0, {1, 2, 3, 4, 5, 6, 7}, 0, kDecodeTooShort, 0, 0, "", {}},
        {"offset past the data", 1, 0, {1, 2}, 4, kDecodeTooShort, 0, 0, "", {}},
        {"text without registers", 20, 0, {'A', 'B'}, 0, kDecodeNoCount, 0, 0, "", {}},
        {"block without registers", 21, 0, {'A', 'B'}, 0, kDecodeNoCount, 0, 0, "", {}},
        {"unknown code", 23, 0, {1, 2, 3, 4}, 0, kDecodeTooShort, 0, 0, "", {}},
        {"f32 NaN", 13, 0, {0x7F, 0xC0, 0, 0}, 0, kDecodeNotFinite, 0, 0, "", {}},
        {"f32 -Inf, swapped words", 15, 0, {0, 0, 0xFF, 0x80}, 0, kDecodeNotFinite, 0, 0, "", {}},
        {"f32 largest finite",
         13,
         0,
         {0x7F, 0x7F, 0xFF, 0xFF},
         0,
         0,
         2,
         3.4028234663852886e38,
         "",
         {}},
        {"f64 +Inf", 17, 0, {0x7F, 0xF0, 0, 0, 0, 0, 0, 0}, 0, kDecodeNotFinite, 0, 0, "", {}},
        {"f64 NaN, written order",
         19,
         0,
         {0, 0, 0, 0, 0, 0, 0x7F, 0xF8},
         0,
         kDecodeNotFinite,
         0,
         0,
         "",
         {}},
    };
    for (const DecodeCase& c : cases) {
        SCOPED_TRACE(c.name);
        Value v;
        ASSERT_EQ(DecodeRegisters(c.encoding, c.count, c.data.data(), c.offset,
                                  static_cast<int>(c.data.size()), v),
                  c.result);
        // On failure only the return code is checked; the expected kind and values of those cases
        // are not compared.
        if (c.result != 0) continue;
        EXPECT_EQ(v.kind, c.kind);
        if (c.kind == kValueInt32) {
            EXPECT_EQ(v.number.i32, static_cast<int32_t>(c.number));
        } else if (c.kind == kValueFloat64) {
            EXPECT_DOUBLE_EQ(v.number.f64, c.number);
        }
        // A bytes value keeps no text to compare. For every other kind c.block is empty, so the
        // block check below requires the value to carry no block.
        if (c.kind != kValueBytes) {
            EXPECT_EQ(v.text, c.text);
        }
        const auto block = v.block();
        EXPECT_EQ(std::vector<uint8_t>(block.begin(), block.end()), c.block);
    }
}

// Codes 1 to 18 give back what they encode. 0x2345 fits both signed and unsigned 16 bits, so codes
// 1 to 4 return it. -123456 survives u32 as well as s32 because decoding keeps 32 signed bits.
// -0.375 is exact in single precision.
TEST(ModbusEncoding, NumbersSurviveAReadAndWriteBackExceptTheSwappedDouble) {
    for (uint16_t code = 1; code <= 18; ++code) {
        SCOPED_TRACE(code);
        const bool real = code >= 13;
        const TagValue value = real ? RealValue(-0.375) : IntValue(code <= 4 ? 0x2345 : -123456);
        uint8_t wire[8] = {};
        // Four registers of room fit every code in the loop, the f64 codes included.
        ASSERT_GT(EncodeRegisters(code, 0, value, wire, 4), 0);
        Value back;
        ASSERT_EQ(DecodeRegisters(code, 0, wire, 0, 8, back), 0);
        if (real) {
            EXPECT_EQ(back.number.f64, -0.375);
        } else {
            EXPECT_EQ(back.number.i32, value.number.i32);
        }
    }
    // Code 19 encodes 1.0 in one word order and decodes its eight bytes in another, so the number
    // read back is not 1.0.
    uint8_t wire[8] = {};
    EncodeRegisters(19, 0, RealValue(1.0), wire, 4);
    Value back;
    DecodeRegisters(19, 0, wire, 0, 8, back);
    EXPECT_NE(back.number.f64, 1.0);
}

// ---- frames ----

// A request frame: MBAP header with the length field computed, then the PDU.
Bytes Frame(uint16_t transaction, uint8_t unit, uint8_t function, const Bytes& data) {
    Bytes f = {static_cast<uint8_t>(transaction >> 8), static_cast<uint8_t>(transaction), 0, 0};
    // The length counts unit id and function code plus data: a read request with 4 data bytes gets
    // length 6, and the whole frame is 6 + 6 = 12 bytes.
    const size_t length = data.size() + 2;
    f.push_back(static_cast<uint8_t>(length >> 8));
    f.push_back(static_cast<uint8_t>(length));
    f.push_back(unit);
    f.push_back(function);
    f.insert(f.end(), data.begin(), data.end());
    return f;
}
// Packs each word high byte first, the order Modbus uses for addresses, quantities and register
// values.
Bytes Be(std::initializer_list<uint16_t> words) {
    Bytes b;
    for (uint16_t w : words) {
        b.push_back(static_cast<uint8_t>(w >> 8));
        b.push_back(static_cast<uint8_t>(w));
    }
    return b;
}
// The common request shape: address and quantity as words, then any tail, such as the byte count
// and data of codes 15 and 16.
Bytes Req(uint16_t transaction, uint8_t unit, uint8_t function, uint16_t address, uint16_t quantity,
          const Bytes& tail = {}) {
    Bytes data = Be({address, quantity});
    data.insert(data.end(), tail.begin(), tail.end());
    return Frame(transaction, unit, function, data);
}
// Takes a by value so it can append and return it without changing the caller's bytes.
Bytes Cat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// FrameAt sizes a frame from its function code: 12 bytes for the read and single-write requests
// here, 13 plus the data for codes 15 and 16. A length field that disagrees makes the frame
// malformed, while kNeedMore means the bytes so far could still become a frame.
TEST(ModbusFrame, TheFunctionCodeGivesTheSizeAndTheLengthFieldMustAgree) {
    struct Case {
        const char* name;
        Bytes bytes;
        DecodeStatus status;
        size_t length;  // when kOk
    };
    Bytes long_length = Req(1, 1, 3, 0, 1);
    long_length[5] = 0x20;  // the length field claims more than the function code gives
    Bytes seven_and_one = Req(1, 1, 3, 0, 1);
    seven_and_one[5] = 7;           // one byte more than a read request has ...
    seven_and_one.push_back(0x55);  // ... and that byte arrives
    // A zero byte count makes the size come from the quantity: 126 registers give 252 data bytes,
    // and 2001 coils give 2001/8 rounded up, 251.
    Bytes fc16_big = Req(1, 1, 16, 0, 126, Cat(Bytes{0}, Bytes(252, 0)));
    Bytes fc16_disagrees = Req(1, 1, 16, 0, 2, {4, 0, 1, 0, 2});
    fc16_disagrees[5] = 9;  // byte count 4 gives 17 bytes, the length field 15
    Bytes fc16_cut = Req(1, 1, 16, 0, 2, {4, 0, 1, 0, 2});
    // Cut to 15 of its 17 bytes: the byte count has arrived, but two data bytes are missing.
    fc16_cut.resize(15);
    Bytes short_read = Req(1, 1, 3, 0, 10);
    // One byte short of the 12 a read request needs.
    short_read.pop_back();
    // Some cases are settled by the header alone. Length 5 is malformed with nothing after it,
    // while a code-16 frame that stops before its byte count is only incomplete.
    const std::vector<Case> cases = {
        {"read holding", Req(1, 1, 3, 0, 10), DecodeStatus::kOk, 12},
        {"write coil", Req(1, 1, 5, 0, 0xFF00), DecodeStatus::kOk, 12},
        {"one byte short", short_read, DecodeStatus::kNeedMore, 0},
        {"cut before the length field", Bytes{0, 1, 0, 0, 0}, DecodeStatus::kNeedMore, 0},
        {"header only", Bytes{0, 1, 0, 0, 0, 6, 1}, DecodeStatus::kNeedMore, 0},
        {"length field below any frame", Bytes{0, 1, 0, 0, 0, 5}, DecodeStatus::kMalformed, 0},
        {"length field longer than the frame", long_length, DecodeStatus::kMalformed, 0},
        {"length 7 and a trailing byte", seven_and_one, DecodeStatus::kMalformed, 0},
        {"unsupported function", Req(1, 1, 7, 0, 1), DecodeStatus::kMalformed, 0},
        {"fc15 by byte count", Req(1, 1, 15, 0, 10, {2, 0xFF, 0x03}), DecodeStatus::kOk, 15},
        {"fc15 from 2001 coils by quantity", Req(1, 1, 15, 0, 2001, Cat(Bytes{0}, Bytes(251, 0))),
         DecodeStatus::kOk, 13 + 251},
        {"fc16 by byte count", Req(1, 1, 16, 0, 2, {4, 0, 1, 0, 2}), DecodeStatus::kOk, 17},
        {"fc16 from 126 registers by quantity", fc16_big, DecodeStatus::kOk, 13 + 252},
        {"fc16 before its byte count", Bytes{0, 1, 0, 0, 0, 11, 1, 16, 0, 0, 0, 2},
         DecodeStatus::kNeedMore, 0},
        {"fc16 data missing", fc16_cut, DecodeStatus::kNeedMore, 0},
        {"fc16 length disagrees", fc16_disagrees, DecodeStatus::kMalformed, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        size_t length = 0;
        EXPECT_EQ(FrameAt(c.bytes.data(), c.bytes.size(), length), c.status);
        if (c.status == DecodeStatus::kOk) {
            EXPECT_EQ(length, c.length);
        }
    }
}

// FindLatestFrames reads frames back to back from the start and stops at the first one that is not
// complete. It reports how many it found, the offset of the last, where the unused bytes begin and
// why it stopped. FindNextFrame instead searches forward from a position for the next offset where
// a frame can start.
TEST(ModbusFrame, BothModesFindFramesAndTheBeginningToKeep) {
    const Bytes a = Req(1, 1, 3, 0, 1), b = Req(2, 1, 3, 0, 2);
    FrameRun run = FindLatestFrames(a.data(), a.size());
    EXPECT_EQ(run.count, 1u);
    EXPECT_EQ(run.tail, DecodeStatus::kOk);
    const Bytes two_and_a_half = Cat(Cat(a, b), Bytes(a.begin(), a.begin() + 7));
    // a and b are 12 bytes each, so the last whole frame sits at 12, the kept bytes start at 24,
    // and the 7 trailing bytes are incomplete.
    run = FindLatestFrames(two_and_a_half.data(), two_and_a_half.size());
    EXPECT_EQ(run.count, 2u);
    EXPECT_EQ(run.last.offset, 12u);
    EXPECT_EQ(run.rest, 24u);
    EXPECT_EQ(run.tail, DecodeStatus::kNeedMore);
    // Latest mode gives up at once when the first bytes do not start a frame.
    const Bytes garbage_first = Cat(Bytes{0xDE, 0xAD, 0xBE}, a);
    run = FindLatestFrames(garbage_first.data(), garbage_first.size());
    EXPECT_EQ(run.count, 0u);
    EXPECT_EQ(run.tail, DecodeStatus::kMalformed);

    // Scan mode steps over the garbage and over the phantom frame one byte before the request
    // (length 0, the unit id read as function code 1).
    FrameSpan f;
    ASSERT_EQ(FindNextFrame(garbage_first.data(), garbage_first.size(), 0, f), DecodeStatus::kOk);
    EXPECT_EQ(f.offset, 3u);
    // 15 is the end of that frame, so no bytes remain to start another.
    EXPECT_EQ(FindNextFrame(garbage_first.data(), garbage_first.size(), 15, f),
              DecodeStatus::kMalformed);  // nothing left
    // A frame at offset 2 cut after 9 bytes is reported as kNeedMore with its offset, so the
    // caller knows where to keep bytes from.
    const Bytes cut = Cat(Bytes{0xDE, 0xAD}, Bytes(b.begin(), b.begin() + 9));
    ASSERT_EQ(FindNextFrame(cut.data(), cut.size(), 0, f), DecodeStatus::kNeedMore);
    EXPECT_EQ(f.offset, 2u);
}

// ---- register map ----

TEST(ModbusRegisterMap, ReadRegistersComposesTagsAndBitRegisters) {
    // Tags with encoding 0 at register 5 are composed into one bit register. Only b5a and b5b hold
    // odd values at set positions, so the register reads 0x0009, bits 0 and 3.
    TestDb t;
    t.Add("l10", 3, 10, 5, 0, 1, IntValue(0x01020304));
    t.Add("b5a", 3, 5, 0, 0, 1, IntValue(1));
    t.Add("b5b", 3, 5, 0, 3, 1, IntValue(1));
    t.Add("b5c", 3, 5, 0, 15, 1, IntValue(0));
    t.Add("b5d", 3, 5, 0, 7, 1, IntValue(2));      // even: contributes 0
    t.Add("b5e", 3, 5, 0, 16, 1, IntValue(1));     // beyond the register: never read
    t.Add("u5", 3, 5, 1, 0, 1, IntValue(0x7777));  // overwritten by the bit register
    CDbTag* first = t.Add("dup1", 3, 20, 1, 0, 1, IntValue(1));
    t.Add("dup2", 3, 20, 1, 0, 1, IntValue(2));
    t.Add("last", 3, 65535, 1, 0, 1, IntValue(0x4242));
    t.Add("unit0", 3, 0, 1, 0, 0, IntValue(9));
    t.Add("unit256", 3, 0, 1, 0, 256, IntValue(9));
    CDbTag* unmapped = t.Add("plain", 3, 0, 1, 0, 2, IntValue(9));
    unmapped->flags &= ~kTagModbusMapped;
    t.Build();
    // Bind and then Finish both run before Find is used; every test here calls them in that order.
    ModbusUnitMap map;
    map.Bind(t.db);
    map.Finish();
    EXPECT_EQ(map.size(), 1u);  // unit 0, 256 and the unmapped tag's unit 2 are not served
    ModbusUnit& unit = *map.Find(1);

    uint8_t out[64];
    ReadRegisters(unit, 3, 10, 1, out);  // the 32-bit tag needs two registers
    // The tag is skipped entirely rather than half written, so the one register reads 0.
    EXPECT_EQ(Bytes(out, out + 2), (Bytes{0, 0}));
    ReadRegisters(unit, 3, 10, 2, out);
    // 0x01020304 under code 5, high byte first, fills both registers.
    EXPECT_EQ(Bytes(out, out + 4), (Bytes{1, 2, 3, 4}));
    ReadRegisters(unit, 3, 5, 1, out);
    EXPECT_EQ(Bytes(out, out + 2), (Bytes{0x00, 0x09}));
    // The composed bit register is also kept in holding_bits, and its first entry holds 0x0009.
    EXPECT_EQ(unit.holding_bits.at(0).value, 0x0009);
    ReadRegisters(unit, 3, 20, 1, out);  // the later of two tags wins a read ...
    EXPECT_EQ(Bytes(out, out + 2), (Bytes{0, 2}));
    EXPECT_EQ(FindAreaTag(unit.area(3), 20), first);  // ... the earlier one a write
    // The last address, 65535, can still be read with quantity 1.
    ReadRegisters(unit, 3, 65535, 1, out);
    EXPECT_EQ(Bytes(out, out + 2), (Bytes{0x42, 0x42}));
    ReadRegisters(unit, 4, 0, 4, out);  // no input register area: zeros
    EXPECT_EQ(Bytes(out, out + 8), Bytes(8, 0));
    // FindAreaTag gives null for address 11, the second register of l10, and for the coil area,
    // where nothing is mapped at 10.
    EXPECT_EQ(FindAreaTag(unit.area(3), 11), nullptr);
    EXPECT_EQ(FindAreaTag(unit.area(1), 10), nullptr);
}

// Each address read gets one bit, least significant first within a byte, set when the tag's value
// is odd. A 10-coil read fills two bytes: c0 gives 0x01, c9 sets bit 1 of the second byte, and the
// bits past the quantity come out 0. The third byte keeps its 0xFF.
TEST(ModbusRegisterMap, ReadBitsSetsOneBitPerAddress) {
    TestDb t;
    t.Add("c0", 1, 100, 1, 0, 1, IntValue(1));
    t.Add("c3", 1, 103, 1, 0, 1, IntValue(2));
    t.Add("c9", 1, 109, 1, 0, 1, IntValue(-1));
    t.Add("c16", 1, 116, 1, 0, 1, IntValue(1));  // outside a 10-coil read
    t.Add("d0", 2, 100, 1, 0, 1, IntValue(1));
    t.Build();
    ModbusUnitMap map;
    map.Bind(t.db);
    map.Finish();
    uint8_t out[3] = {0xFF, 0xFF, 0xFF};
    ReadBits(*map.Find(1), 1, 100, 10, out);
    EXPECT_EQ(Bytes(out, out + 3), (Bytes{0x01, 0x02, 0xFF}));
    // Discrete input d0 at 100 is the second address of a read from 99, so it lands on bit 1.
    ReadBits(*map.Find(1), 2, 99, 2, out);
    EXPECT_EQ(out[0], 0x02);
}

// ---- handlers ----

class RecordingHost : public IModbusHost {
  public:
    // Records every write and every answer without touching tags or sockets. WriteTag returns
    // write_result, so a test can make writes fail.
    CTrafficMonitor* monitor() override { return &rows; }
    int32_t WriteTag(const ModbusPeer&, ModbusUnit&, CDbTag& tag, Value value) override {
        writes.push_back({&tag, std::move(value)});
        return write_result;
    }
    bool SendAnswer(ModbusPeer&, const uint8_t* data, size_t length) override {
        sent.emplace_back(data, data + length);
        return true;
    }

    struct Write {
        CDbTag* tag;
        Value value;
    };
    CTrafficMonitor rows{"Modbus服务"};
    std::vector<Write> writes;
    std::vector<Bytes> sent;
    int32_t write_result = 0;
};

// Builds an exception answer: the request's transaction, protocol and unit, length 3, the function
// code with 0x80 set, then the code.
Bytes Exception(const Bytes& request, uint8_t code) {
    return {request[0], request[1], request[2], request[3],
            0,          3,          request[6], static_cast<uint8_t>(request[7] | 0x80),
            code};
}
// Answers to single writes and to codes 15 and 16 repeat the request's first 12 bytes: header,
// function code, address, then value or quantity.
Bytes FirstTwelve(const Bytes& request) {
    return Bytes(request.begin(), request.begin() + 12);
}

class ModbusHandlers : public ::testing::Test {
  protected:
    // Unit 1 holds the tags under test. only_holding gives unit 2 holding registers alone, and
    // only_coils gives unit 3 coils alone, so requests to those units for the other area find no
    // area.
    void SetUp() override {
        coil0 = t.Add("coil0", 1, 0);
        coil2 = t.Add("coil2", 1, 2);
        h10 = t.Add("h10", 3, 10, 1);
        f20 = t.Add("f20", 3, 20, 13);
        l30 = t.Add("l30", 3, 30, 5);
        uncertain = t.Add("bad", 3, 40, 1, 0, 1, IntValue(5, kQualityUncertain));
        s50 = t.Add("s50", 3, 50, 20, 2);
        t.Add("only_holding", 3, 0, 1, 0, 2);
        t.Add("only_coils", 1, 0, 1, 0, 3);
        t.Build();
        map.Bind(t.db);
        map.Finish();
        peer.id = 7;
        peer.address = "10.0.0.9";
        peer.port = 50123;
    }
    // Runs one block; returns what was sent.
    std::vector<Bytes> Run(const Bytes& block, int32_t pflg = 0) {
        // Clears earlier answers so the result holds only this block's answers. Peer state such as
        // pending bytes carries over between calls.
        host.sent.clear();
        handler.ProcessBlock(peer, pflg, block.data(), block.size(), now_ms);
        return host.sent;
    }

    TestDb t;
    ModbusUnitMap map;
    RecordingHost host;
    CMBRequestHandler handler{map, host};
    ModbusPeer peer;
    uint64_t now_ms = 0;
    CDbTag *coil0, *coil2, *h10, *f20, *l30, *uncertain, *s50;
};

TEST_F(ModbusHandlers, AnswersAndExceptionsFollowTheRulesOfEachFunctionCode) {
    struct Case {
        const char* name;
        int32_t pflg;
        Bytes request;
        Bytes answer;       // empty: nothing is sent
        const char* shown;  // a monitor row that must appear
        size_t writes;
    };
    const Bytes read10 = Req(0x0102, 1, 3, 100, 10);
    const Bytes read_no_area = Req(0x0102, 3, 3, 0, 10);
    const Bytes unit7 = Req(3, 7, 3, 0, 1);
    const Bytes read0 = Req(4, 1, 3, 0, 0);
    // A read of 32761 is refused with exception 2, one past the 32760 these handlers accept.
    const Bytes read_many = Req(5, 1, 4, 0, 32761);
    const Bytes coils0 = Req(6, 1, 1, 0, 0);
    const Bytes coil_on = Req(7, 1, 5, 0, 0x0001);
    const Bytes coil_missing = Req(8, 1, 5, 5, 0xFF00);
    const Bytes reg_long = Req(9, 1, 6, 30, 1);
    const Bytes reg_missing = Req(10, 1, 6, 11, 1);
    const Bytes reg_ok = Req(11, 1, 6, 10, 0xFFFF);
    const Bytes reg_gated = Req(12, 1, 6, 40, 1);
    // 1969 is one past the 1968 coils the Modbus standard allows in a single code-15 write.
    const Bytes coils_too_many = Req(13, 1, 15, 0, 1969, Cat(Bytes{247}, Bytes(247, 0)));
    const Bytes coils10 = Req(14, 1, 15, 0, 10, {2, 0x05, 0x00});
    const Bytes coils_no_area = Req(15, 2, 15, 0, 1, {1, 1});
    const Bytes regs_float = Req(16, 1, 16, 20, 2, {4, 0x3F, 0x80, 0, 0});
    const Bytes regs_short = Req(17, 1, 16, 30, 1, {2, 0, 1});
    const Bytes regs_no_area = Req(18, 3, 16, 0, 1, {2, 0, 1});
    const Bytes regs_zero = Req(19, 1, 16, 20, 0, {0});
    const Bytes text_regs = Req(20, 1, 16, 50, 2, {4, 'O', 'K', 0, 0});
    const Bytes regs_unmapped = Req(21, 1, 16, 60, 2, {4, 0, 1, 0, 2});
    // Registers 9 and 10, where only h10 at 10 is mapped, so one tag is written and the batch
    // succeeds.
    const Bytes regs_one_of_two = Req(22, 1, 16, 9, 2, {4, 0, 1, 0, 2});
    const Bytes regs_nan = Req(23, 1, 16, 20, 2, {4, 0x7F, 0xC0, 0, 0});
    const Bytes coils_unmapped = Req(24, 1, 15, 3, 2, {1, 0x03});

    // Ten registers give 20 data bytes: byte count 20 and a length field of 3 + 20 = 23, for unit,
    // function and count bytes plus data.
    Bytes read10_answer = {0x01, 0x02, 0, 0, 0, 23, 1, 3, 20};
    read10_answer.resize(9 + 20, 0);
    // A batch that writes no tag answers exception 2, while one that writes at least one answers
    // normally. A decode error for the only tag in range shows its Ret in a monitor row. A unit
    // that is not served gets exception 4.
    const std::vector<Case> cases = {
        {"read of registers without tags", 0, read10, read10_answer, "Response:03", 0},
        {"read of a unit without that area", 0, read_no_area,
         Cat(Bytes{0x01, 0x02, 0, 0, 0, 23, 3, 3, 20}, Bytes(20, 0)), nullptr, 0},
        {"unit not served", 0, unit7, Exception(unit7, 4), nullptr, 0},
        {"read quantity 0", 0, read0, Exception(read0, 2), nullptr, 0},
        {"read quantity above 32760", 0, read_many, Exception(read_many, 2), nullptr, 0},
        {"coil read quantity 0", 0, coils0, Exception(coils0, 2), nullptr, 0},
        {"fc5 any non-zero value is on", 0, coil_on, FirstTwelve(coil_on), "Responsed Func:5", 1},
        {"fc5 without a tag", 0, coil_missing, Exception(coil_missing, 2),
         "5号写指令 异常. 未找到地址为:5 的标签", 0},
        {"fc6 to a 32-bit tag", 0, reg_long, Exception(reg_long, 2),
         "6号写指令 失败! 不支持的数据格式. 标签:db.dev.grp.l30 地址:30", 0},
        {"fc6 without a tag", 0, reg_missing, Exception(reg_missing, 2),
         "6号写指令 异常. 未找到地址为:11 的标签", 0},
        {"fc6 echoes the request", 0, reg_ok, FirstTwelve(reg_ok),
         "6号写指令 标签:db.dev.grp.h10 地址:10 指令:FFFF Ret:0", 1},
        {"fc6 quality gate", kPflgQualityGate, reg_gated, Exception(reg_gated, 4),
         "6号写标签:db.dev.grp.bad 异常. 原因:该标签质量戳为:2(非零禁止写)", 0},
        {"fc6 without the gate", 0, reg_gated, FirstTwelve(reg_gated), "Repsoned Func:6", 1},
        {"fc15 quantity 1969", 0, coils_too_many, Exception(coils_too_many, 2), nullptr, 0},
        {"fc15 writes the mapped coils", 0, coils10, FirstTwelve(Req(14, 1, 15, 0, 10)),
         "15号写指令 解析成批量标签操作执行,有效标签数量:2", 2},
        {"fc15 without coils", 0, coils_no_area, Exception(coils_no_area, 2),
         "15号写指令 未配置 01号 线圈功能区", 0},
        {"fc16 float", 0, regs_float, FirstTwelve(Req(16, 1, 16, 20, 2)),
         "10.0.0.9:50123 Repsoned Func:16", 1},
        {"fc16 sends nothing with pflg bit 2",
         kPflgNoAnswer16,
         regs_float,
         {},
         "有效标签数量:1",
         1},
        {"fc16 too little data for its only tag", 0, regs_short, Exception(regs_short, 2),
         "16号写指令 解析成批量标签操作执行 出现错误! 标签:db.dev.grp.l30 Ret:-1", 0},
        {"fc16 writing no tag", 0, regs_unmapped, Exception(regs_unmapped, 2), "有效标签数量:0", 0},
        {"fc16 one tag of two written", 0, regs_one_of_two, FirstTwelve(Req(22, 1, 16, 9, 2)),
         "有效标签数量:1", 1},
        {"fc16 NaN for its only tag", 0, regs_nan, Exception(regs_nan, 2),
         "出现错误! 标签:db.dev.grp.f20 Ret:-3", 0},
        {"fc15 writing no coil", 0, coils_unmapped, Exception(coils_unmapped, 2), "有效标签数量:0",
         0},
        {"fc16 without holding registers", 0, regs_no_area, Exception(regs_no_area, 2),
         "16号写指令 未配置 03号 保持寄存器功能区", 0},
        {"fc16 quantity 0", 0, regs_zero, Exception(regs_zero, 2), nullptr, 0},
        {"fc16 text", 0, text_regs, FirstTwelve(Req(20, 1, 16, 50, 2)), nullptr, 1},
    };
    // Each case starts with no writes and no monitor rows, so counts and rows belong to that
    // request alone.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        host.writes.clear();
        host.rows.Clear();
        const auto sent = Run(c.request, c.pflg);
        if (c.answer.empty()) {
            EXPECT_TRUE(sent.empty());
        } else {
            ASSERT_EQ(sent.size(), 1u);
            EXPECT_EQ(sent[0], c.answer);
        }
        if (c.shown != nullptr) {
            EXPECT_TRUE(MonitorHas(&host.rows, c.shown)) << c.shown;
        }
        EXPECT_EQ(host.writes.size(), c.writes);
    }
}

// Six writes come from five requests, because the code-15 request writes two coils; the values are
// the decoded register data.
TEST_F(ModbusHandlers, WritesCarryTheDecodedValues) {
    Run(Req(1, 1, 5, 0, 0x0001));
    // Data 0x05 sets coils 0 and 2, the two mapped ones, so each gets value 1.
    Run(Req(2, 1, 15, 0, 10, {2, 0x05, 0x00}));
    Run(Req(3, 1, 16, 20, 2, {4, 0x3F, 0x80, 0, 0}));
    // Text stops at the zero byte, so the trailing 'x' is dropped and s50 gets "OK".
    Run(Req(4, 1, 16, 50, 2, {4, 'O', 'K', 0, 'x'}));
    // h10 is unsigned 16-bit, so 0x8001 arrives as 32769, not as a negative number.
    Run(Req(5, 1, 6, 10, 0x8001));
    ASSERT_EQ(host.writes.size(), 6u);
    EXPECT_EQ(host.writes[0].tag, coil0);
    EXPECT_EQ(host.writes[0].value.number.i32, 1);
    EXPECT_EQ(host.writes[1].tag, coil0);
    EXPECT_EQ(host.writes[2].tag, coil2);
    EXPECT_EQ(host.writes[2].value.number.i32, 1);
    EXPECT_EQ(host.writes[3].tag, f20);
    EXPECT_EQ(host.writes[3].value.kind, kValueFloat64);
    EXPECT_EQ(host.writes[3].value.number.f64, 1.0);
    EXPECT_EQ(host.writes[4].tag, s50);
    EXPECT_EQ(host.writes[4].value.text, "OK");
    EXPECT_EQ(host.writes[5].value.number.i32, 0x8001);
}

// A refused write answers exception 2. In a code-15 batch the first refusal ends it, so of coils 0
// and 2 only coil 0 is tried.
TEST_F(ModbusHandlers, RefusedWritesAnswerException2AndStopABatchAtOnce) {
    host.write_result = kIoWriteForbidden;
    const Bytes reg = Req(1, 1, 6, 10, 1);
    EXPECT_EQ(Run(reg), std::vector<Bytes>{Exception(reg, 2)});
    const Bytes coils = Req(2, 1, 15, 0, 3, {1, 0x07});
    EXPECT_EQ(Run(coils), std::vector<Bytes>{Exception(coils, 2)});
    EXPECT_EQ(host.writes.size(), 2u);  // coil 2 was never tried
    // Quality gate in a batch: exception 4 before anything is written.
    host.write_result = 0;
    host.writes.clear();
    // Registers 39 and 40: only the uncertain tag at 40 is mapped, and the gate refuses the whole
    // batch before any write.
    const Bytes batch = Req(3, 1, 16, 39, 2, {4, 0, 1, 0, 2});
    EXPECT_EQ(Run(batch, kPflgQualityGate), std::vector<Bytes>{Exception(batch, 4)});
    EXPECT_TRUE(host.writes.empty());
}

// An answer with more than 250 data bytes puts 0 in its count byte, but the length field still
// covers all the data: 126 registers give 3 + 252. 125 registers and 2000 coils, 250 bytes each,
// carry their count.
TEST_F(ModbusHandlers, LargeReadsCarryByteCountZero) {
    auto sent = Run(Req(1, 1, 3, 0, 126));
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].size(), 9u + 252u);
    EXPECT_EQ(sent[0][8], 0);
    EXPECT_EQ((sent[0][4] << 8) | sent[0][5], 3 + 252);
    sent = Run(Req(2, 1, 3, 0, 125));
    EXPECT_EQ(sent[0][8], 250);
    sent = Run(Req(3, 1, 1, 0, 2001));
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].size(), 9u + 251u);
    EXPECT_EQ(sent[0][8], 0);
    sent = Run(Req(4, 1, 2, 0, 2000));
    EXPECT_EQ(sent[0][8], 250);
}

TEST_F(ModbusHandlers, LatestModeAnswersTheLastFrameScanModeAnswersEach) {
    const Bytes a = Req(0x0A, 1, 3, 10, 1), b = Req(0x0B, 1, 3, 10, 1);
    // In latest mode only the last whole frame of the block, b, is answered, and a monitor row
    // notes that earlier frames were ignored.
    auto sent = Run(Cat(a, b));
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0][1], 0x0B);
    EXPECT_TRUE(MonitorHas(&host.rows, "ID=7{10.0.0.9:50123} 有累积忽略的报文.", kTrafficRx));
    sent = Run(Cat(a, b), kPflgScanMode);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0][1], 0x0A);
    EXPECT_EQ(sent[1][1], 0x0B);
    // Garbage first: dropped in latest mode, stepped over in scan mode.
    const Bytes garbage = Cat(Bytes{0xDE, 0xAD, 0xBE}, a);
    EXPECT_TRUE(Run(garbage).empty());
    sent = Run(garbage, kPflgScanMode);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0][1], 0x0A);
    EXPECT_EQ(sent[0][7], 3);
    // Both counters come to 4, one per answered frame across these runs: 1 + 2 + 0 + 1. The frame
    // skipped in latest mode is not counted.
    EXPECT_EQ(handler.rx(), 4u);
    EXPECT_EQ(handler.tx(), 4u);
}

TEST_F(ModbusHandlers, AFrameCutShortIsDroppedWhenNoReadContinuesItInTime) {
    // A write of two registers whose data never comes, then a read request: the read must not
    // become the write's data once the gap says the write was given up.
    const Bytes write = Req(1, 1, 16, 10, 2, {4, 0x12, 0x34, 0x56, 0x78});
    // 13 bytes: the header, address, quantity and byte count 4, but none of the four data bytes.
    const Bytes cut(write.begin(), write.begin() + 13);
    const Bytes read = Req(2, 1, 3, 10, 1);
    for (int32_t pflg : {0, kPflgScanMode}) {
        // A gap of exactly kMbFrameGapMs still continues the cut frame; one millisecond more drops
        // it.
        for (uint64_t gap : {kMbFrameGapMs, kMbFrameGapMs + 1}) {
            SCOPED_TRACE(testing::Message() << "pflg " << pflg << " gap " << gap);
            host.writes.clear();
            now_ms = 1000;
            EXPECT_TRUE(Run(cut, pflg).empty());
            now_ms += gap;
            const auto sent = Run(read, pflg);
            ASSERT_EQ(sent.size(), 1u);
            if (gap <= kMbFrameGapMs) {  // still the same frame: its data was the read's bytes
                // The read's bytes supplied the 4 data bytes the write lacked, so the write is
                // answered and its tag written.
                EXPECT_EQ(sent[0][7], 16);
                EXPECT_EQ(host.writes.size(), 1u);
                peer.pending.clear();  // the rest of the read is not part of the next case
            } else {
                EXPECT_EQ(sent[0][1], 2);
                EXPECT_EQ(sent[0][7], 3);
                EXPECT_TRUE(host.writes.empty());
            }
        }
    }
}

// ---- monitor rows ----

TEST(TrafficMonitor, KeepsTheNewest1000RowsAndShowsAtMost80Bytes) {
    CTrafficMonitor rows("Modbus服务");
    // 1005 rows go in, so the first five are dropped and "row 5" becomes the oldest.
    for (int i = 0; i < 1005; ++i) rows.Add(kTrafficLink, nullptr, 0, "row %d", i);
    ASSERT_EQ(rows.size(), 1000u);
    EXPECT_EQ(rows.at(0).description, "row 5");
    EXPECT_EQ(rows.at(999).description, "row 1004");

    Bytes frame(81);
    // Byte i is 0xA0 + i, so the 80th shown byte is 0xEF and the 81st is left out.
    for (size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<uint8_t>(i + 0xA0);
    rows.Add(kTrafficTx, frame.data(), frame.size(), "%s", "x");
    const TrafficRecord& r = rows.at(999);
    EXPECT_EQ(r.length, 81u);
    const std::string hex = r.FrameText();
    EXPECT_EQ(hex.substr(0, 9), "A0 A1 A2 ");
    EXPECT_EQ(hex.size(), 80u * 3 - 1 + 3);
    EXPECT_EQ(hex.substr(hex.size() - 5), "EF...");
    EXPECT_EQ(r.TimeText().size(), 23u);
    EXPECT_STREQ(TrafficDirectionText(r.direction), "TX");

    // A 5000-character text does not fit a row, so the row holds the failure text instead.
    rows.AddText(kTrafficRx, std::string(5000, 'x'));
    EXPECT_EQ(rows.at(999).description, "*String Format Failed!");
}

}  // namespace
}  // namespace kestrel::mbtest
