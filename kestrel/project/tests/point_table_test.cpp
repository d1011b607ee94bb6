/*
 * Exercises the binary point-table record by building fixtures byte by byte with test::Bytes
 * (device head, then each group head with its tags), decoding them through a CFSArchive reader
 * with DecodeDeviceRecord, and comparing re-encoded output. The decoder tests cover accepted and
 * rejected versions, counts that are negative or too large for the remaining bytes, and
 * truncations that must keep every whole record before the cut. StoredTagFlags decides the mapped
 * bit on write. The file tests drive LoadPointTable and SavePointTable through their return codes,
 * GBK text conversion and logging, and check that a damaged file is always left on disk unchanged.
 */
#include "kestrel/project/point_table.h"

#include <gtest/gtest.h>

#include <bit>
#include <memory>

#include "common/archive.h"
#include "kestrel/core/log.h"
#include "kestrel/core/sys_clock.h"
#include "kestrel/project/edit_project.h"
#include "kestrel/project/tests/test_util.h"
#include "kestrel/tagdb/edit_model.h"
#include "kestrel/tagdb/run_model.h"

namespace kestrel {
namespace {

using test::Bytes;

const char kBoilerGbk[] = "\xB9\xF8\xC2\xAF";  // "锅炉" in GBK
const char kBoilerUtf8[] = "锅炉";

// The six mapping values are, in order, function, address, format, bit_offset, unit and reserved.
// For example "Mapped" {4,100,13,0,2,0} decodes to function 4, address 100, format 13 and unit 2.
struct TagSpec {
    const char* name;
    int32_t flags;
    int32_t kind;
    const char* item;
    uint16_t mapping[6];
};

// Tag record straight from the table; the mapping follows only when flags bit 2 is set.
void PutTag(Bytes& b, const TagSpec& t) {
    // The values after the item are the requested type (5) and access rights (3), as the decode
    // assertions read them.
    b.u8(0).str(t.name).str("").i32(t.flags).i32(t.kind).str("extB").str(t.item).u16(5).u16(3);
    // This writes a count of 2 followed by the two ext_list strings, then ext_a.
    b.u16(2).str("l1").str("l2").str("extA");
    // This writes one ext_map entry, key 9 with value "tm".
    b.u16(1).i32(9).str("tm");
    // Bit 2 is the value 4: flags 7 writes the six values and flags 3 writes none.
    if (t.flags & 4) {
        for (uint16_t v : t.mapping) b.u16(v);
    }
}

// After the name and description come update_rate 500, time_bias -60, the deadband and gi_period
// 300, matching the G1 assertions.
void PutGroupHead(Bytes& b, const char* name, float deadband, int32_t tag_count) {
    b.u8(0)
        .str(name)
        .str(kBoilerGbk)
        .i32(0x23)
        .i32(500)
        .i32(-60)
        .i32(std::bit_cast<int32_t>(deadband))
        .i32(300);
    b.str("").str("");
    // This is the group's attribute map, one entry {7, "gm"}.
    b.u16(1).i32(7).str("gm");
    b.i32(tag_count);
}

// The password slot is written empty. The values on the following lines decode to delay_load 12,
// reload_wait 90, wait_process 1, fault_action 2 and fault_timeout 45.
void PutDeviceHead(Bytes& b, int32_t version, int32_t group_count) {
    b.i32(version).str("Dev1").str(kBoilerGbk).i32(5).str("6B29FC40-CA47-1067-B31D-00DD010662DA");
    b.str("node1").i32(1).str("acct").str("").str("dom").str("Kestrel.Sim.1").str("{CLSID-DA}");
    b.str("AE.1").str("{CLSID-AE}");
    b.i32(12).i32(90).i32(0).i32(0).i32(1).str("sim.exe").i32(0).i32(2).i32(45);
    b.u16(2).i32(1).str("a").i32(2).str(kBoilerGbk);
    // The group count comes last, so tests can put any count after a complete head.
    b.i32(group_count);
}

// Two groups; "NoMap" is stored without bit 2. After a rewrite it carries bit 2 and the
// default mapping, since its function code (3) is one of 1..4.
std::string Fixture(int32_t version = 0, bool rewritten = false) {
    Bytes b;
    PutDeviceHead(b, version, 2);
    PutGroupHead(b, "G1", 1.5f, 2);
    PutTag(b, {"Mapped", 7, 1, "Plant.A", {4, 100, 13, 0, 2, 0}});
    // Only the flags differ between the stored and rewritten forms. The mapping values are written
    // only in the rewritten case, where bit 2 is set.
    PutTag(b, {"NoMap", rewritten ? 7 : 3, 1, "Plant.B", {3, 0, 1, 0, 1, 0}});
    PutGroupHead(b, "G2", 0.0f, 3);
    PutTag(b, {"Analog", 5, 1, "Plant.C", {3, 10, 16, 0, 1, 0}});
    PutTag(b, {"Digital", 6, 2, "Plant.D", {1, 7, 0, 0, 1, 0}});
    PutTag(b, {"Text", 7, 5, "Plant.E", {3, 20, 20, 4, 255, 0}});
    return b.bytes();
}

// Decode reads from a CFSArchive built over the bytes. Encode writes into an empty CFSArchive and
// copies its buffer out.
int Decode(const std::string& bytes, IBaseDevice& device) {
    CFSArchive ar(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    return DecodeDeviceRecord(ar, device);
}

std::string Encode(const IBaseDevice& device) {
    CFSArchive ar;
    EncodeDeviceRecord(device, ar);
    return std::string(reinterpret_cast<const char*>(ar.Data()), ar.Size());
}

TEST(PointTable, FixtureLoadsEveryFieldAndRewritesByteForByte) {
    CRSDevice d;
    ASSERT_EQ(Decode(Fixture(), d), kRecordOk);
    EXPECT_EQ(d.name, "Dev1");
    EXPECT_EQ(d.description, kBoilerUtf8);
    EXPECT_EQ(d.flag, 5);
    EXPECT_EQ(d.node, "node1");
    EXPECT_EQ(d.diff_user, 1);
    EXPECT_EQ(d.da_progid, "Kestrel.Sim.1");
    EXPECT_EQ(d.ae_clsid, "{CLSID-AE}");
    EXPECT_EQ(d.delay_load, 12);
    EXPECT_EQ(d.reload_wait, 90);
    EXPECT_EQ(d.wait_process, 1);
    EXPECT_EQ(d.process_name, "sim.exe");
    EXPECT_EQ(d.fault_action, 2);
    EXPECT_EQ(d.fault_timeout, 45);
    EXPECT_EQ(d.attrs, (AttrMap{{1, "a"}, {2, kBoilerUtf8}}));
    ASSERT_EQ(d.groups.size(), 2u);

    const IBaseGroup& g1 = *d.groups[0];
    EXPECT_EQ(g1.name, "G1");
    EXPECT_EQ(g1.description, kBoilerUtf8);
    EXPECT_EQ(g1.update_rate, 500);
    EXPECT_EQ(g1.time_bias, -60);
    EXPECT_EQ(g1.deadband, 1.5f);
    EXPECT_EQ(g1.gi_period, 300);
    EXPECT_EQ(g1.attrs, (AttrMap{{7, "gm"}}));
    ASSERT_EQ(g1.tags.size(), 2u);
    EXPECT_EQ(g1.tags[0]->owner, &g1);

    const IBaseTag& mapped = *g1.tags[0];
    EXPECT_EQ(mapped.item_id, "Plant.A");
    EXPECT_EQ(mapped.ext_b, "extB");
    EXPECT_EQ(mapped.ext_a, "extA");
    EXPECT_EQ(mapped.ext_list, (std::vector<std::string>{"l1", "l2"}));
    EXPECT_EQ(mapped.ext_map, (AttrMap{{9, "tm"}}));
    EXPECT_EQ(mapped.requested_type, 5);
    EXPECT_EQ(mapped.access_rights, 3);
    EXPECT_EQ(mapped.modbus.function, 4);
    EXPECT_EQ(mapped.modbus.address, 100);
    EXPECT_EQ(mapped.modbus.format, 13);
    EXPECT_EQ(mapped.modbus.unit, 2);

    const IBaseTag& plain = *g1.tags[1];
    EXPECT_EQ(plain.flags, 3);
    // "NoMap" had no mapping bytes, so every mapping field must equal a default-constructed
    // ModbusMapping.
    const ModbusMapping def;
    EXPECT_EQ(std::make_tuple(plain.modbus.function, plain.modbus.address, plain.modbus.format,
                              plain.modbus.bit_offset, plain.modbus.unit, plain.modbus.reserved),
              std::make_tuple(def.function, def.address, def.format, def.bit_offset, def.unit,
                              def.reserved));

    ASSERT_EQ(d.groups[1]->tags.size(), 3u);
    EXPECT_EQ(d.groups[1]->tags[1]->point_kind, 2);
    EXPECT_EQ(d.groups[1]->tags[2]->modbus.bit_offset, 4);
    EXPECT_EQ(d.groups[1]->tags[2]->modbus.unit, 255);

    // The rewrite differs from the input only in "NoMap": flags go from 3 to 7 and the values
    // {3,0,1,0,1,0} are added. Because the decoded tag held the default mapping, those six values
    // are what the default fields encode to.
    EXPECT_EQ(Encode(d), Fixture(0, true));
}

// Versions 0 and 0x08AAAAAA decode fully. For 1 and -1 the decoder returns kRecordUnknownVersion
// and leaves the device untouched, so the name stays "Before" and no groups are added.
TEST(PointTable, RecordVersions) {
    struct Case {
        int32_t version;
        int result;
        size_t groups;
        const char* name;
    } cases[] = {
        {0, kRecordOk, 2, "Dev1"},
        {0x08AAAAAA, kRecordOk, 2, "Dev1"},
        {1, kRecordUnknownVersion, 0, "Before"},
        {-1, kRecordUnknownVersion, 0, "Before"},
    };
    for (const auto& c : cases) {
        CDbDevice d;
        d.name = "Before";
        EXPECT_EQ(Decode(Fixture(c.version), d), c.result) << c.version;
        EXPECT_EQ(d.groups.size(), c.groups) << c.version;
        EXPECT_EQ(d.name, c.name) << c.version;
    }
}

TEST(PointTable, HugeOrNegativeCountsStopWithoutAllocating) {
    // Even 2 is rejected here, because no group bytes follow the count. Every case must fail
    // without adding anything.
    for (int32_t count : {INT32_MIN, -1, INT32_MAX, 2}) {
        Bytes b;
        PutDeviceHead(b, 0, count);  // no group bytes follow
        CDbDevice d;
        EXPECT_EQ(Decode(b.bytes(), d), kRecordBadCount) << count;
        EXPECT_TRUE(d.groups.empty());
        EXPECT_EQ(d.name, "Dev1");  // what came before the count is kept

        Bytes g;
        PutDeviceHead(g, 0, 1);
        // The same check at tag level: the group itself is kept, but with no tags.
        PutGroupHead(g, "G", 0.0f, count);
        CDbDevice e;
        EXPECT_EQ(Decode(g.bytes(), e), kRecordBadCount) << count;
        ASSERT_EQ(e.groups.size(), 1u);
        EXPECT_TRUE(e.groups[0]->tags.empty());
    }
}

// A count that the cut bytes can no longer hold must not cost the records before the cut.
TEST(PointTable, TruncationInsideALongListKeepsTheRecordsBeforeTheCut) {
    constexpr int kRecords = 20;
    constexpr int kWhole = 10;
    auto minimal_tag = [](Bytes& b, int i) {
        b.u8(0)
            .str("T" + std::to_string(i))
            .str("")
            .i32(3)
            .i32(1)
            .str("")
            .str("Plant.T" + std::to_string(i));
        b.u16(0).u16(3).u16(0).str("").u16(0);
    };
    auto minimal_group = [](Bytes& b, int i) {
        b.u8(0).str("G" + std::to_string(i)).str("").i32(0x23).i32(1000).i32(0).i32(0).i32(300);
        b.str("").str("").u16(0).i32(0);
    };
    struct Case {
        const char* what;
        bool tags;
    } cases[] = {{"tag list", true}, {"group list", false}};
    for (const auto& c : cases) {
        Bytes b;
        if (c.tags) {
            PutDeviceHead(b, 0, 1);
            PutGroupHead(b, "G", 0.0f, kRecords);
        } else {
            PutDeviceHead(b, 0, kRecords);
        }
        const size_t head = b.size();
        for (int i = 0; i < kRecords; ++i) c.tags ? minimal_tag(b, i) : minimal_group(b, i);
        // Records 0..9 have one-digit names and the same size; the cut falls inside record 10,
        // right after its version byte and name "T10" / "G10".
        Bytes one;
        c.tags ? minimal_tag(one, 0) : minimal_group(one, 0);
        // one.size() is the size of a record with a one-digit name, so ten of them end exactly
        // where record 10 begins. The added 1 + 2 + 3 stops just after that record's name.
        const size_t cut = head + kWhole * one.size() + 1 + 2 + 3;
        CDbDevice d;
        EXPECT_NE(Decode(b.bytes().substr(0, cut), d), kRecordOk) << c.what;
        // Whether the cut record itself appears depends on how small it could have been; the
        // whole ones before it must all be there.
        if (c.tags) {
            ASSERT_EQ(d.groups.size(), 1u);
            const auto& tags = d.groups[0]->tags;
            ASSERT_GE(tags.size(), size_t{kWhole}) << c.what;
            EXPECT_LE(tags.size(), size_t{kWhole + 1}) << c.what;
            EXPECT_EQ(tags[kWhole - 1]->name, "T9");
            EXPECT_EQ(tags[kWhole - 1]->item_id, "Plant.T9");
        } else {
            ASSERT_GE(d.groups.size(), size_t{kWhole}) << c.what;
            EXPECT_LE(d.groups.size(), size_t{kWhole + 1}) << c.what;
            EXPECT_EQ(d.groups[kWhole - 1]->name, "G9");
            EXPECT_EQ(d.groups[kWhole - 1]->gi_period, 300);
        }
    }
}

// StoredTagFlags adds kTagModbusMapped for functions 1 to 4 only (0 and 5 stay kTagActive) and
// keeps a bit that is already set.
TEST(PointTable, WritingMarksModbusFunctionsAsMapped) {
    CRSTag tag;
    tag.flags = kTagActive;
    for (uint16_t fn : {0, 1, 2, 3, 4, 5}) {
        tag.modbus.function = fn;
        const bool mapped = fn >= 1 && fn <= 4;
        EXPECT_EQ(StoredTagFlags(tag), mapped ? (kTagActive | kTagModbusMapped) : kTagActive) << fn;
    }
    tag.flags = kTagActive | kTagModbusMapped;
    tag.modbus.function = 0;
    EXPECT_EQ(StoredTagFlags(tag), kTagActive | kTagModbusMapped);  // never cleared
}

class PointTableFile : public ::testing::Test {
  protected:
    void SetUp() override {
        device_.directory = dir_ / "Dev1";
        path_ = device_.directory + "/db.oix";
        GeneralLogQueue().TakeAll();
    }
    test::TempDir dir_;
    CRSDevice device_;
    std::string path_;
};

// The return codes are -1 for a missing file, -2 for an empty one, -1 for saving a clean device
// (the file stays unchanged) and -3 when the directory is missing, which also leaves dirty set.
TEST_F(PointTableFile, MissingEmptyAndSaved) {
    EXPECT_EQ(LoadPointTable(device_), -1);
    test::WriteFile(path_, "");
    EXPECT_EQ(LoadPointTable(device_), -2);

    test::WriteFile(path_, Fixture());
    ASSERT_EQ(LoadPointTable(device_), 0);
    EXPECT_EQ(SavePointTable(device_), -1);  // clean: nothing to write
    EXPECT_EQ(test::ReadFile(path_), Fixture());

    device_.dirty = true;
    ASSERT_EQ(SavePointTable(device_), 0);
    EXPECT_FALSE(device_.dirty);
    EXPECT_EQ(test::ReadFile(path_), Fixture(0, true));
    // The save also sets the mapped bit on the tag in memory, not only in the file.
    EXPECT_EQ(device_.groups[0]->tags[1]->flags & kTagModbusMapped, kTagModbusMapped);

    CRSDevice unwritable;
    unwritable.directory = dir_ / "missing/dir";
    unwritable.dirty = true;
    EXPECT_EQ(SavePointTable(unwritable), -3);
    EXPECT_TRUE(unwritable.dirty);
}

// Bytes Windows reads in code page 936 (0xFF, the euro sign 0x80, the user-defined area AA A1)
// load and are saved back unchanged; bytes that are no text at all are replaced and logged.
TEST_F(PointTableFile, WindowsTextsSurviveAndTextsThatAreNotGbkAreReplacedAndLogged) {
    const struct {
        std::string raw;
        std::string name;
        bool logged;
    } cases[] = {
        {"G\xff\x80\xaa\xa1", "G\uF8F5\u20AC\uE000", false},
        {"G\x81\x20", "G\uFFFD ", true},
    };
    for (const auto& c : cases) {
        Bytes b;
        PutDeviceHead(b, 0, 1);
        b.u8(0).str(c.raw).str("").i32(0x23).i32(1000).i32(0).i32(0).i32(300).str("").str("");
        b.u16(0).i32(0);
        test::WriteFile(path_, b.bytes());
        CRSDevice d;
        d.directory = device_.directory;
        ASSERT_EQ(LoadPointTable(d), 0);
        ASSERT_EQ(d.groups.size(), 1u);
        EXPECT_EQ(d.groups[0]->name, c.name);
        const auto logged = GeneralLogQueue().TakeAll();
        ASSERT_EQ(logged.size(), c.logged ? 1u : 0u) << c.name;
        if (c.logged) {
            EXPECT_NE(logged[0].content.find("GBK"), std::string::npos);
        }
        EXPECT_EQ(test::ReadFile(path_), b.bytes());
        // Only the lossless case is saved back and compared with the original bytes.
        if (c.logged) continue;
        d.dirty = true;
        ASSERT_EQ(SavePointTable(d), 0);
        EXPECT_EQ(test::ReadFile(path_), b.bytes());
    }
}

// The record holds the device's whole list: reading it again must not append the groups twice,
// and a device the user already opened is not read over its edits.
TEST_F(PointTableFile, ReadingTwiceNeverAppendsTheGroupsAgain) {
    CRSDevice d;
    // Decoding into the same device twice still yields 2 groups and 3 tags in the second, so the
    // record replaces the list instead of appending to it.
    ASSERT_EQ(Decode(Fixture(), d), 0);
    ASSERT_EQ(Decode(Fixture(), d), 0);
    ASSERT_EQ(d.groups.size(), 2u);
    EXPECT_EQ(d.groups[1]->tags.size(), 3u);

    test::WriteFile(path_, Fixture());
    CEditProject project(dir_.path());
    auto* device = project.model.AddDevice(std::make_unique<CRSDevice>());
    device->directory = device_.directory;
    ASSERT_EQ(LoadEditPointTable(project, *device), 0);
    device->groups[0]->name = "Edited";
    // The second load on a device that is already open keeps the user's edit "Edited".
    ASSERT_EQ(LoadEditPointTable(project, *device), 0);
    ASSERT_EQ(device->groups.size(), 2u);
    EXPECT_EQ(device->groups[0]->name, "Edited");
}

TEST_F(PointTableFile, EveryTruncationLoadsSafelyAndLeavesTheFile) {
    // One damaged file a second: the log's flood limit never holds a line back.
    CManualClock clock;
    CSysClock::SetSource(&clock);
    const std::string full = Fixture();
    // Every prefix of the fixture still loads with 0, keeps the file as it was, logs exactly one
    // line from source "系统" and adds at most two groups.
    for (size_t cut = 1; cut < full.size(); ++cut) {
        clock.Advance(1000);
        const std::string part = full.substr(0, cut);
        test::WriteFile(path_, part);
        CDbDevice d;
        d.directory = device_.directory;
        ASSERT_EQ(LoadPointTable(d), 0) << cut;
        EXPECT_EQ(test::ReadFile(path_), part) << cut;
        const auto logged = GeneralLogQueue().TakeAll();
        ASSERT_EQ(logged.size(), 1u) << cut;
        EXPECT_EQ(logged[0].source, "系统");
        EXPECT_LE(d.groups.size(), 2u);
    }
    // A cut inside the second group keeps the whole first group.
    test::WriteFile(path_, full.substr(0, full.size() - 40));
    CDbDevice d;
    d.directory = device_.directory;
    ASSERT_EQ(LoadPointTable(d), 0);
    ASSERT_EQ(d.groups.size(), 2u);
    // Both tags of the first group survive, including "NoMap" with its item "Plant.B".
    EXPECT_EQ(d.groups[0]->tags.size(), 2u);
    EXPECT_EQ(d.groups[0]->tags[1]->item_id, "Plant.B");
    // The manual source is cleared before the local clock goes out of scope.
    CSysClock::SetSource(nullptr);
}

}  // namespace
}  // namespace kestrel
