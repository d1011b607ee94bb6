// Payloads of every message kind against fixtures laid out from the protocol's tables, and the
// decoders' bounds on what a peer states.
#include "kestrel/remote_monitor/rm_messages.h"

#include <gtest/gtest.h>

#include <functional>

#include "common/text_codec.h"
#include "kestrel/remote_monitor/rm_write_record.h"
#include "kestrel/remote_monitor/tests/rm_test_bytes.h"
#include "kestrel/tagdb/run_model.h"

namespace kestrel {
namespace {

using rmtest::Bytes;
using rmtest::Fixture;

// Writer and Reader both use StringLength::k32, so bytes written by one read back through the
// other with the same string-length width, and the fixtures can be compared byte for byte.
CFSArchive Writer() {
    return CFSArchive(1024, 4096, CFSArchive::StringLength::k32);
}

// Runs one encoder on a fresh archive and returns everything it wrote, so each test compares an
// encoder's whole output with a Fixture.
Bytes Written(const std::function<void(CFSArchive&)>& write) {
    CFSArchive out = Writer();
    write(out);
    return out.TakeBytes();
}

CFSArchive Reader(const Bytes& b) {
    return CFSArchive(b.data(), b.size(), CFSArchive::StringLength::k32);
}

TEST(RMLogin, DecodesTheRecordAndDerivesTheSessionKey) {
    Fixture login;
    // Word by word: protocol 10004, client kind 2, two zero words, name "viewer", an empty string,
    // instance 7, options 1, then the description holding a JSON guid.
    login.i32(10004).i32(2).i32(0).i32(0).str("viewer").str("").i32(7).i32(1).str(
        R"({"guid":"6F1C-AA"})");
    RMLoginRecord record;
    CFSArchive in = Reader(login.b);
    DecodeLogin(in, record);
    EXPECT_EQ(record.protocol, 10004);
    EXPECT_EQ(record.client_kind, 2);
    EXPECT_EQ(record.instance, 7);
    EXPECT_EQ(SessionKeyOf(record), "6F1C-AA");
    // Re-encoding the decoded record must give back the fixture exactly, so no field is dropped or
    // reordered between decode and encode.
    EXPECT_EQ(Written([&](CFSArchive& out) { EncodeLogin(record, out); }), login.b);

    struct Case {
        int32_t options;
        const char* description;
        const char* key;
    };
    // A guid that is a string, number or boolean becomes the key as text: 42 gives "42", true "1",
    // false "0", and 1.5 is printed with five decimals as "1.50000". A null or array guid, a
    // non-object, unparsable or empty description, or options 0 falls back to name-instance.
    for (const Case& c :
         {Case{1, R"({"guid":42})", "42"}, Case{1, R"({"guid":true})", "1"},
          Case{1, R"({"guid":false})", "0"}, Case{1, R"({"guid":1.5})", "1.50000"},
          Case{1, R"({"guid":null})", "viewer-7"}, Case{1, R"({"guid":[1]})", "viewer-7"},
          Case{1, R"(["guid"])", "viewer-7"}, Case{1, "not json", "viewer-7"},
          Case{1, "", "viewer-7"}, Case{0, R"({"guid":"ignored"})", "viewer-7"}}) {
        // The record is reused from above, so client_name "viewer" and instance 7 give the
        // fallback key "viewer-7".
        record.options = c.options;
        record.description = c.description;
        EXPECT_EQ(SessionKeyOf(record), c.key) << c.description;
    }
}

// Only protocol and client kind are present; every later field reads as zero or empty instead of
// keeping what the record held.
TEST(RMLogin, AShortRecordReadsZeros) {
    Fixture cut;
    cut.i32(10004).i32(3);
    RMLoginRecord record;
    record.client_name = "stale";
    CFSArchive in = Reader(cut.b);
    DecodeLogin(in, record);
    EXPECT_EQ(record.protocol, 10004);
    EXPECT_EQ(record.client_kind, 3);
    // The stale name was overwritten with an empty string and the instance read as 0, so the
    // fallback key is "-" followed by "0".
    EXPECT_EQ(SessionKeyOf(record), "-0");
    CFSArchive empty = Reader({});
    // An empty payload also overwrites: protocol goes back to 0, not to the 10004 left by the
    // previous decode.
    DecodeLogin(empty, record);
    EXPECT_EQ(record.protocol, 0);
}

TEST(RMLogin, AnswerLayout) {
    Fixture expected;
    // Given only -90 and 12, the encoder fills in a zero word and five empty strings.
    expected.i32(-90).i32(12).i32(0).str("").str("").str("").str("").str("");
    EXPECT_EQ(Written([](CFSArchive& out) { EncodeLoginAnswer({-90, 12}, out); }), expected.b);
    RMLoginAnswer answer;
    CFSArchive in = Reader(expected.b);
    ASSERT_EQ(DecodeLoginAnswer(in, answer), DecodeStatus::kOk);
    EXPECT_EQ(answer.result, -90);
    EXPECT_EQ(answer.dbver, 12);
}

TEST(RMConfiguration, CatalogueInDatabaseOrderWithGbkTexts) {
    CDb db("/p");
    db.dbver = 5;
    auto d = std::make_unique<CDbDevice>();
    d->name = "锅炉";
    d->description = "boiler";
    CDbDevice* device = db.AddDevice(std::move(d));
    auto* group = device->AddGroup(device->NewGroup());
    group->name = "G";
    struct TagCase {
        const char* name;
        int32_t point_kind;
        uint16_t access;
    };
    for (const TagCase& t : {TagCase{"T0", 1, 1}, TagCase{"温度", 2, 3}, TagCase{"T2", 5, 0}}) {
        auto* tag = group->AddTag(group->NewTag());
        tag->name = t.name;
        tag->point_kind = t.point_kind;
        tag->access_rights = t.access;
    }
    device->AddGroup(device->NewGroup())->name = "Empty";
    db.BuildIndex();
    // The third tag's index is overwritten after BuildIndex, so the encoder must write that field
    // as it finds it on the tag (-1 below) rather than recompute it.
    static_cast<CDbTag*>(group->tags[2].get())->index = -1;  // as if the index had not run

    Fixture expected;
    // The header carries dbver 5 and a device count of 1; the device carries its GBK name and two
    // groups; the first group states three tags.
    expected.i32(5).i32(1002).str("db").str("db").i32(0).i32(1);
    expected.i32(1003).str(ToGbk("锅炉")).str("boiler").i32(0).i32(2);
    expected.i32(1004).str("G").str("").i32(3);
    // Each tag is kind, name, empty text, index and access. Access rights 1, 3 and 0 appear on the
    // wire as 0, 512 and -256.
    expected.i32(1).str("T0").str("").i32(0).i32(0);
    expected.i32(2).str(ToGbk("温度")).str("").i32(1).i32(512);
    expected.i32(5).str("T2").str("").i32(-1).i32(-256);
    // A zero word follows the last tag of a group; the empty group below has its zero tag count
    // and then the same word.
    expected.i32(0);
    expected.i32(1004).str("Empty").str("").i32(0).i32(0);
    const Bytes bytes = Written([&](CFSArchive& out) { EncodeConfiguration(db, out); });
    EXPECT_EQ(bytes, expected.b);

    RMCatalogue catalogue;
    CFSArchive in = Reader(bytes);
    ASSERT_EQ(DecodeConfiguration(in, catalogue), DecodeStatus::kOk);
    EXPECT_EQ(catalogue.dbver, 5);
    ASSERT_EQ(catalogue.devices.size(), 1u);
    ASSERT_EQ(catalogue.devices[0].groups.size(), 2u);
    ASSERT_EQ(catalogue.devices[0].groups[0].tags.size(), 3u);
    // Names stay in GBK after decoding; FromGbk restores the UTF-8 text.
    EXPECT_EQ(FromGbk(catalogue.devices[0].groups[0].tags[1].name), "温度");
    // The decoder keeps the wire value 512, not the access rights 3 it came from.
    EXPECT_EQ(catalogue.devices[0].groups[0].tags[1].access, 512);
}

TEST(RMRegister, RequestAndAnswer) {
    Fixture request;
    // Label, two zero words, entry count 2; each entry is name, a zero word, wanted kind, client
    // handle and client ref.
    request.str("label").i32(0).i32(0).i32(2);
    request.str("db.Dev.Grp.A").i32(0).i32(2).i32(100).i32(7);
    request.str("DB.dev.grp.missing").i32(0).i32(3).i32(101).i32(8);
    RMRegisterRequest decoded;
    CFSArchive in = Reader(request.b);
    ASSERT_EQ(DecodeRegisterRequest(in, decoded), DecodeStatus::kOk);
    ASSERT_EQ(decoded.entries.size(), 2u);
    // Names keep the case the client sent; matching against the database is not the decoder's job.
    EXPECT_EQ(decoded.entries[1].name, "DB.dev.grp.missing");
    EXPECT_EQ(decoded.entries[1].wanted_kind, 3);
    EXPECT_EQ(decoded.entries[1].client_handle, 101);
    EXPECT_EQ(decoded.entries[1].client_ref, 8);
    EXPECT_EQ(Written([&](CFSArchive& out) { EncodeRegisterRequest(decoded, out); }), request.b);

    Fixture answer;
    // BeginRegisterAnswer(4, 2) writes 4, a word 1 and the count 2; each AppendRegisterHandle adds
    // its two words, here 100/0 and 101/1.
    answer.i32(4).i32(1).i32(2).i32(100).i32(0).i32(101).i32(1);
    EXPECT_EQ(Written([](CFSArchive& out) {
                  BeginRegisterAnswer(4, 2, out);
                  AppendRegisterHandle({100, 0}, out);
                  AppendRegisterHandle({101, 1}, out);
              }),
              answer.b);
}

TEST(RMValues, DataPageRecordsByWantedKind) {
    TagValue v;
    v.time_sec = 1700000000;
    v.time_ms = 250;
    v.reserved = 9;
    v.quality = kQualityUncertain;
    v.kind = kValueFloat64;
    v.number.f64 = -12.75;

    Fixture expected;
    expected.i32(3).i32(0);  // dbver, count (the sender fills the count in)
    // Milliseconds sit in the low 16 bits and quality uncertain as 2 in the top byte; each numeric
    // record adds its wanted kind (1, 2, 6) in bits 16 to 23.
    const uint32_t ms_quality = 250u | (2u << 24);
    // Wanted kind 1 truncates -12.75 toward zero to -12, not -13.
    expected.i32(0).i32(11).i32(1700000000).u32(ms_quality | (1u << 16)).i32(-12);
    expected.i32(0).i32(12).i32(1700000000).u32(ms_quality | (2u << 16)).f64(-12.75);
    expected.i32(0).i32(13).i32(1700000000).u32(ms_quality | (6u << 16)).i64(-12);
    // A text record has a different layout: a leading 1, handle, seconds, then ms 250, reserved 9,
    // quality 2 and kind 3 as 16-bit words, then the value printed with four decimals.
    expected.i32(1).i32(14).i32(1700000000).u16(250).u16(9).u16(2).u16(3).str("-12.7500");
    const Bytes bytes = Written([&](CFSArchive& out) {
        BeginDataPage(3, out);
        EXPECT_TRUE(AppendValueRecord(11, 1, v, out));
        EXPECT_TRUE(AppendValueRecord(12, 2, v, out));
        EXPECT_TRUE(AppendValueRecord(13, 6, v, out));
        EXPECT_TRUE(AppendValueRecord(14, 3, v, out));
        // Wanted kind 5 is refused: the call returns false and, as the fixture shows, writes
        // nothing.
        EXPECT_FALSE(AppendValueRecord(15, 5, v, out));
    });
    EXPECT_EQ(bytes, expected.b);

    Bytes counted = bytes;
    // BeginDataPage leaves the count at 0; the byte at offset 4, where the count word starts, is
    // set to 4 here so the decoder reads all four records.
    counted[4] = 4;
    int32_t dbver = 0;
    std::vector<RMValue> records;
    CFSArchive in = Reader(counted);
    ASSERT_EQ(DecodeDataPage(in, dbver, records), DecodeStatus::kOk);
    ASSERT_EQ(records.size(), 4u);
    EXPECT_EQ(records[0].number.i32, -12);
    EXPECT_EQ(records[1].number.f64, -12.75);
    EXPECT_EQ(records[2].number.i64, -12);
    EXPECT_EQ(records[3].text, "-12.7500");
    EXPECT_EQ(records[2].quality, 2);
    EXPECT_EQ(records[2].time_ms, 250);
}

TEST(RMValues, ConversionsToTheWantedKind) {
    struct Case {
        TagValue value;
        int32_t as_int32;
        double as_double;
        int64_t as_int64;
        // Not compared with any record; it only labels failures.
        const char* text;
    };
    // Sets only the union member that matches kind, as the encoder reads it.
    auto make = [](uint8_t kind, int64_t i, double d, const char* text) {
        TagValue v;
        v.kind = kind;
        if (kind == kValueFloat64)
            v.number.f64 = d;
        else if (kind == kValueInt32)
            v.number.i32 = static_cast<int32_t>(i);
        else
            v.number.i64 = i;
        v.text = text;
        return v;
    };
    const Case cases[] = {
        {make(kValueInt64, 5000000000, 0, ""), 705032704, 5e9, 5000000000, "5000000000"},
        {make(kValueFloat64, 0, 1e300, ""), INT32_MIN, 1e300, INT64_MIN, ""},
        {make(kValueText, 0, 0, " 42.9x"), 42, 42.9, 42, " 42.9x"},
        {make(kValueNone, 0, 0, ""), 0, 0.0, 0, ""},
    };
    for (const Case& c : cases) {
        const Bytes bytes = Written([&](CFSArchive& out) {
            AppendValueRecord(0, 1, c.value, out);
            AppendValueRecord(0, 2, c.value, out);
            AppendValueRecord(0, 6, c.value, out);
        });
        Fixture page;
        // AppendValueRecord writes no header, so dbver 0 and count 3 are prepended by hand.
        page.i32(0).i32(3).raw(bytes);
        int32_t dbver = 0;
        std::vector<RMValue> records;
        CFSArchive in = Reader(page.b);
        ASSERT_EQ(DecodeDataPage(in, dbver, records), DecodeStatus::kOk);
        EXPECT_EQ(records[0].number.i32, c.as_int32) << c.text;
        EXPECT_EQ(records[1].number.f64, c.as_double) << c.text;
        EXPECT_EQ(records[2].number.i64, c.as_int64) << c.text;
    }
}

TEST(RMValues, SnapshotEntries) {
    TagValue v;
    v.time_sec = 1000;
    v.time_ms = 7;
    v.quality = kQualityGood;
    v.kind = kValueInt32;
    v.number.i32 = 99;
    Fixture expected;
    expected.i32(2).i32(4);
    // The int32 entry carries a zero word after 99, so it spans the same eight bytes as the int64
    // entry below.
    expected.i32(1).i32(50).i32(0).i32(1000).u16(7).u16(1).i32(99).i32(0);
    // A null value is written as a single zero word, which decodes as an entry that is not valid.
    expected.i32(0);
    expected.i32(1).i32(52).i32(0).i32(1000).u16(7).u16(6).i64(99);
    expected.i32(1).i32(53).i32(0).i32(1000).u16(7).u16(3).str("99");
    const Bytes bytes = Written([&](CFSArchive& out) {
        BeginSnapshot(2, 4, out);
        AppendSnapshotEntry(50, 1, &v, out);
        AppendSnapshotEntry(51, 1, nullptr, out);
        AppendSnapshotEntry(52, 6, &v, out);
        AppendSnapshotEntry(53, 3, &v, out);
    });
    EXPECT_EQ(bytes, expected.b);
    int32_t dbver = 0;
    std::vector<RMSnapshotEntry> entries;
    CFSArchive in = Reader(bytes);
    ASSERT_EQ(DecodeSnapshot(in, dbver, entries), DecodeStatus::kOk);
    ASSERT_EQ(entries.size(), 4u);
    EXPECT_FALSE(entries[1].valid);
    EXPECT_EQ(entries[2].value.number.i64, 99);
    EXPECT_EQ(entries[3].value.text, "99");
}

TEST(RMEvents, BatchLayout) {
    EventList events(2);
    events[0].device = "锅炉";
    events[0].json = R"({"unit":"锅炉"})";
    events[1].device = "B";
    events[1].json = "{}";
    Fixture expected;
    // Header word 0 and count 2, then device and JSON text of each event, both converted to GBK.
    expected.i32(0).i32(2).str(ToGbk("锅炉")).str(ToGbk(R"({"unit":"锅炉"})")).str("B").str("{}");
    const Bytes bytes = Written([&](CFSArchive& out) { EncodeEventBatch(events, out); });
    EXPECT_EQ(bytes, expected.b);
    std::vector<RMEvent> decoded;
    CFSArchive in = Reader(bytes);
    ASSERT_EQ(DecodeEventBatch(in, decoded), DecodeStatus::kOk);
    EXPECT_EQ(decoded[1].json, "{}");
}

// A count or length from the peer never stands for more than its payload holds, and a payload
// cut anywhere is refused rather than read past.
TEST(RMDecoders, RefuseStatedCountsThePayloadCannotHold) {
    struct Case {
        const char* what;
        Bytes bytes;
        // Each decoder writes into outputs captured by reference, so the capacity checks below can
        // inspect them afterwards.
        std::function<DecodeStatus(CFSArchive&)> decode;
    };
    RMRegisterRequest request;
    RMRegisterAnswer answer;
    RMCatalogue catalogue;
    std::vector<RMValue> records;
    std::vector<RMSnapshotEntry> snapshot;
    std::vector<RMEvent> events;
    RMWriteRecord write;
    int32_t dbver = 0;
    // Each payload states a count or length far beyond what follows it: 0x7FFFFFFF or -1 entries,
    // 1000 handles, 99999 devices, 100000 records, five snapshot entries with one word behind
    // them, a string of length 0xFFFFFFFF, 0x3FFFFFFF routers.
    const Case cases[] = {
        {"register", Fixture().str("").i32(0).i32(0).i32(0x7FFFFFFF).b,
         [&](CFSArchive& in) { return DecodeRegisterRequest(in, request); }},
        {"register negative", Fixture().str("").i32(0).i32(0).i32(-1).b,
         [&](CFSArchive& in) { return DecodeRegisterRequest(in, request); }},
        {"register answer", Fixture().i32(0).i32(1).i32(1000).b,
         [&](CFSArchive& in) { return DecodeRegisterAnswer(in, answer); }},
        {"catalogue", Fixture().i32(0).i32(1002).str("db").str("db").i32(0).i32(99999).b,
         [&](CFSArchive& in) { return DecodeConfiguration(in, catalogue); }},
        {"page", Fixture().i32(0).i32(100000).b,
         [&](CFSArchive& in) { return DecodeDataPage(in, dbver, records); }},
        {"snapshot", Fixture().i32(0).i32(5).i32(0).b,
         [&](CFSArchive& in) { return DecodeSnapshot(in, dbver, snapshot); }},
        {"events", Fixture().i32(0).i32(3).u32(0xFFFFFFFF).b,
         [&](CFSArchive& in) { return DecodeEventBatch(in, events); }},
        {"write routers", Fixture().i32(1).i32(0).i32(0x3FFFFFFF).b,
         [&](CFSArchive& in) { return DecodeRMWriteRecord(in, write); }},
    };
    for (const Case& c : cases) {
        CFSArchive in = Reader(c.bytes);
        EXPECT_EQ(c.decode(in), DecodeStatus::kMalformed) << c.what;
    }
    // Small capacities show the decoders did not reserve storage from the stated counts before
    // finding the payload short.
    EXPECT_LT(request.entries.capacity(), 16u);
    EXPECT_LT(records.capacity(), 16u);

    // Every cut of a valid registration request is refused.
    Fixture whole;
    whole.str("l").i32(0).i32(0).i32(2);
    whole.str("db.a.b.c").i32(0).i32(1).i32(1).i32(0).str("db.a.b.d").i32(0).i32(2).i32(2).i32(0);
    // Every prefix length from 0 up to one byte short of the whole is tried, so a cut inside any
    // word or string is covered.
    for (size_t n = 0; n < whole.b.size(); ++n) {
        Bytes cut(whole.b.begin(), whole.b.begin() + static_cast<long>(n));
        CFSArchive in = Reader(cut);
        EXPECT_EQ(DecodeRegisterRequest(in, request), DecodeStatus::kMalformed) << n;
    }
}

}  // namespace
}  // namespace kestrel
