// The remote monitor write record: the byte layout from a hand-built fixture, the long form,
// and hostile counts and lengths that must not allocate.
#include "kestrel/remote_monitor/rm_write_record.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace kestrel {
namespace {

// Little-endian writer for fixtures, independent of CFSArchive's writing side.
struct Bytes {
    std::vector<uint8_t> b;
    // Each writer copies the value's in-memory bytes, so the fixture comes out little-endian only
    // on a little-endian host.
    Bytes& i32(int32_t v) { return raw(&v, 4); }
    Bytes& i64(int64_t v) { return raw(&v, 8); }
    Bytes& u16(uint16_t v) { return raw(&v, 2); }
    // A string is a 32-bit byte count followed by the characters, with no terminator.
    Bytes& str(const char* s) {  // 32-bit length, as in monitor frames
        i32(static_cast<int32_t>(std::strlen(s)));
        return raw(s, std::strlen(s));
    }
    Bytes& raw(const void* p, size_t n) {
        const auto* c = static_cast<const uint8_t*>(p);
        b.insert(b.end(), c, c + n);
        return *this;
    }
};

// A request as a client sends it: one short router naming server handle 7, a double value.
Bytes ClientRequest(int32_t count_word = 1) {
    Bytes x;
    // The third word is the router count; bit 31 of it selects the long form tested below.
    x.i32(1).i32(0).i32(count_word);
    // After the label come five 32-bit words, and the last is the target (7). In the long form the
    // first stays 32-bit and the other four widen to 64 bits.
    x.str("rm").i32(0).i32(0).i32(0).i32(0).i32(7);
    x.i32(-1).i32(0).i32(0).str("key").str("");
    x.i32(1).i32(0).u16(0).u16(0).i32(0).u16(0).u16(0).i32(0);
    const double v = 12.5;
    // Value kind 2 is followed by eight bytes of a double, which decode to `number.f64` = 12.5.
    x.i32(2).raw(&v, 8);
    // The block is a length word of 2 followed by its two bytes, which decode to `block` {1, 2}.
    x.i32(0).str("").i32(0).i32(2).raw("\x01\x02", 2);
    // The trailer holds result -9, result text "00000001" and three zero words; the
    // malformed-input test measures the block's offset back from it.
    x.i32(-9).str("00000001").i32(0).i32(0).i32(0);
    return x;
}

TEST(RMWriteRecord, DecodesAClientRequestAndEncodesTheSameBytes) {
    const Bytes in = ClientRequest();
    CFSArchive reader(in.b.data(), in.b.size(), CFSArchive::StringLength::k32);
    RMWriteRecord r;
    ASSERT_EQ(DecodeRMWriteRecord(reader, r), DecodeStatus::kOk);
    EXPECT_EQ(reader.Remaining(), 0u);
    ASSERT_EQ(r.routers.size(), 1u);
    EXPECT_EQ(r.routers[0].label, "rm");
    EXPECT_EQ(r.routers[0].kind, kRouterRemoteMonitor);
    EXPECT_EQ(r.routers[0].target, 7);
    EXPECT_EQ(r.correlation_key, "key");
    EXPECT_EQ(r.answer_wanted, 1);
    EXPECT_EQ(r.value_kind, 2);
    EXPECT_EQ(r.number.f64, 12.5);
    EXPECT_EQ(r.ToValue().number.f64, 12.5);
    EXPECT_EQ(r.block, (std::vector<uint8_t>{1, 2}));
    EXPECT_EQ(r.result, -9);
    EXPECT_EQ(r.result_text, "00000001");

    CFSArchive writer(1024, 4096, CFSArchive::StringLength::k32);
    EncodeRMWriteRecord(r, writer);
    // Re-encoding must reproduce the input byte for byte, so any field the encoder drops or
    // reorders fails here.
    EXPECT_EQ(std::vector<uint8_t>(writer.Data(), writer.Data() + writer.Size()), in.b);
}

TEST(RMWriteRecord, LongFormByCountWordOrRouterFlags) {
    // Count word bit 31: every router carries 64-bit numbers.
    Bytes x;
    x.i32(1).i32(0).i32(static_cast<int32_t>(0x80000001u));
    x.str("").i32(0).i64(0).i64(1).i64(0x100000000LL).i64(-2);
    const Bytes tail = [] {
        Bytes t = ClientRequest();
        // Drops 38 bytes: 12 of header, 4 + 2 of label, and 20 for the five short router words.
        // The tail then starts at the -1 word.
        t.b.erase(t.b.begin(), t.b.begin() + 12 + 4 + 2 + 4 + 16);
        return t;
    }();
    x.raw(tail.b.data(), tail.b.size());
    CFSArchive reader(x.b.data(), x.b.size(), CFSArchive::StringLength::k32);
    RMWriteRecord r;
    ASSERT_EQ(DecodeRMWriteRecord(reader, r), DecodeStatus::kOk);
    EXPECT_EQ(r.routers[0].unit, 0x100000000LL);
    EXPECT_EQ(r.routers[0].target, -2);

    // Answers go out in the short form unless the router's flags ask for the long one.
    CFSArchive shortw(1024, 4096, CFSArchive::StringLength::k32);
    EncodeRMWriteRecord(r, shortw);
    r.routers[0].flags = static_cast<int32_t>(0x80000000u);
    CFSArchive longw(1024, 4096, CFSArchive::StringLength::k32);
    EncodeRMWriteRecord(r, longw);
    // Four router words grow from 4 to 8 bytes each, so the long form is 16 bytes larger.
    EXPECT_EQ(longw.Size(), shortw.Size() + 16);
    r.routers[0].flags = -1;  // reads as 0
    CFSArchive minus(1024, 4096, CFSArchive::StringLength::k32);
    EncodeRMWriteRecord(r, minus);
    EXPECT_EQ(minus.Size(), shortw.Size());
}

TEST(RMWriteRecord, HostileCountsAndLengthsAreMalformed) {
    struct Case {
        const char* what;
        Bytes bytes;
    };
    std::vector<Case> cases;
    // Bit 31 is clear, so this asks for about a billion short routers in a payload of a few dozen
    // bytes.
    cases.push_back({"router count beyond the payload", ClientRequest(0x3FFFFFFF)});
    {
        Bytes b = ClientRequest();
        // Counts back from the end: 28 trailer bytes (4 + 4 + 8 + 12), the 2 block bytes, then the
        // 4-byte length word.
        const size_t block_len_at = b.b.size() - (4 + 4 + 8 + 12) - 2 - 4;
        const int32_t huge = 0x7FFFFFFF;
        std::memcpy(&b.b[block_len_at], &huge, 4);
        cases.push_back({"block length beyond the payload", b});
    }
    {
        Bytes b = ClientRequest();
        b.b.resize(b.b.size() - 1);
        cases.push_back({"one byte short", b});
    }
    cases.push_back({"empty", Bytes{}});
    for (const Case& c : cases) {
        CFSArchive reader(c.bytes.b.data(), c.bytes.b.size(), CFSArchive::StringLength::k32);
        RMWriteRecord r;
        EXPECT_EQ(DecodeRMWriteRecord(reader, r), DecodeStatus::kMalformed) << c.what;
        // A capacity of at most one shows the decoder did not reserve space from the stated router
        // count.
        EXPECT_LE(r.routers.capacity(), 1u) << c.what;
        // The block may never hold more bytes than the input actually supplied.
        EXPECT_LE(r.block.size(), c.bytes.b.size()) << c.what;
    }
}

}  // namespace
}  // namespace kestrel
