// Link groups: adding items with the one retry, general interrogation timing and selection,
// data callbacks and the hand-over of values in batches.
#include "kestrel/opc/link/tests/link_fixture.h"

namespace kestrel::testing {
namespace {

using LinkGroups = LinkFixture;

// Seconds (from the first tick) at which general interrogations were logged within `ms`.
std::vector<int64_t> GiTimes(LinkFixture& f, int64_t ms) {
    std::vector<int64_t> at;
    size_t seen = 0;
    for (int64_t t = 500; t <= ms; t += 500) {
        f.Run(500);
        const size_t n = f.Count("总召...");
        if (n > seen) at.push_back(t);
        seen = n;
    }
    return at;
}

TEST_F(LinkGroups, GeneralInterrogationTimingAndSelection) {
    struct Case {
        int32_t flags;
        int32_t period;
        std::vector<int64_t> times;  // ms after start
        int64_t values_read;         // by OnReadComplete; -1: not checked
    };
    const Case cases[] = {
        // gi_auto, no period: three, 10 s apart, each reading every item; none afterwards.
        // The first comes at the first per-second tick after the groups were created.
        {kGroupGiAuto, 0, {1000, 11000, 21000}, 12},
        // gi_auto with a long period: three 10 s apart, but only items silent for that period
        // are read, and the first data change came before the first of them.
        {kGroupGiAuto, 300, {1000, 11000, 21000}, 0},
        // gi_auto with a short period: that period throughout.
        {kGroupGiAuto, 5, {1000, 6000, 11000, 16000, 21000, 26000, 31000, 36000}, -1},
        // Neither: no general interrogation at all.
        {0, 0, {}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.flags << "/" << c.period);
        Group().group_flags = c.flags;
        Group().gi_period = c.period;
        StartLink();
        EXPECT_EQ(GiTimes(*this, 40000), c.times);
        if (c.values_read >= 0) {
            EXPECT_EQ(link_->Counters().read_values, static_cast<uint64_t>(c.values_read));
        }
        EXPECT_EQ(Count("异步总召...1"), c.times.empty() ? 0u : 1u);
        link_->EndManual();
        link_.reset();
        logs_.clear();
    }
}

TEST_F(LinkGroups, SyncInterrogationHandsValuesOverAsReads) {
    Group().group_flags = kGroupGiAuto | kGroupPreferSync | kGroupGiFromDevice;
    Group().gi_period = 0;
    Sim().GoSilent(true);  // no data changes: the values can only come from the reads
    StartLink();
    Run(1000);
    EXPECT_TRUE(Logged("同步总召...1"));
    EXPECT_EQ(Posted(kOpcReadComplete), 1u);
    EXPECT_EQ(DrainMain(), 4u);
    EXPECT_EQ(Tag(1).value.number.f64, 75.0);
    EXPECT_EQ(Tag(3).value.number.i32, 1);
}

TEST_F(LinkGroups, FailedItemsAreRetriedOnceAfterReloadWaitUnknownOnesNever) {
    for (const bool one_by_one : {false, true}) {
        SCOPED_TRACE(one_by_one);
        device_->flag = kDeviceEnabled | (one_by_one ? kDeviceAddOneByOne : 0);
        device_->reload_wait = 10;
        Tag(3).flags = 0;  // not active: never gets an item
        Sim().SetItemError("IOPCItemMgt::AddItems", "Plant.Setpoint", E_FAIL);
        Sim().RefuseItem("Plant.Status");
        StartLink();
        Run(500);
        if (one_by_one) {
            EXPECT_TRUE(Logged("Add 1 Items:Plant.Setpoint  LastResult:0"));
            EXPECT_TRUE(Logged("Add 2 Items:Plant.Status  LastResult:1"));
            EXPECT_TRUE(Logged("Add Items 循环添加完毕! 数量:3"));
        } else {
            EXPECT_TRUE(Logged("Add 3 Items.  Result:1"));
            EXPECT_TRUE(Logged("Add Items Error. Incorrect function."));
        }
        EXPECT_TRUE(Logged("Failed to add item Plant.Setpoint (HR=80004005)"));
        EXPECT_TRUE(Logged("Failed to add item Plant.Status (HR=C0040007)"));
        EXPECT_NE(Tag(0).link_item, nullptr);
        EXPECT_EQ(Tag(1).link_item, nullptr);
        EXPECT_TRUE(Tag(2).item_invalid);
        EXPECT_EQ(Tag(3).link_item, nullptr);
        EXPECT_EQ(link_->groups()[0]->item_count(), 1u);

        const size_t status_lines = Count("Plant.Status");
        Sim().ClearFailures();
        Run(9000);
        EXPECT_FALSE(Logged("Try add items again..."));
        Run(1000);
        EXPECT_EQ(Count("Try add items again..."), 1u);
        EXPECT_NE(Tag(1).link_item, nullptr);
        EXPECT_EQ(Tag(2).link_item, nullptr);  // refused as unknown: not asked again
        EXPECT_EQ(Count("Plant.Status"), status_lines);
        Run(60000);
        EXPECT_EQ(Count("Try add items again..."), 1u);

        link_->EndManual();
        link_.reset();
        logs_.clear();
        Tag(2).item_invalid = false;
    }
}

TEST_F(LinkGroups, CallbackEntriesWithFailuresAreDropped) {
    Group().group_flags = 0;  // no general interrogation
    Sim().GoSilent(true);
    StartLink();
    Run(500);
    CRxLinkGroup& group = *link_->groups()[0];
    const OPCHANDLE handles[] = {1, 2, 99};
    const VARIANT values[] = {VARIANT::I4(5), VARIANT::R8(6.5), VARIANT::I4(7)};
    const WORD qualities[] = {OPC_QUALITY_GOOD, OPC_QUALITY_UNCERTAIN, OPC_QUALITY_GOOD};
    const FILETIME times[] = {FileTimeFromUnixMs(1000), FileTimeFromUnixMs(2000),
                              FileTimeFromUnixMs(3000)};

    const HRESULT all_failed[] = {E_FAIL, OPC_E_BADRIGHTS, E_FAIL};
    group.OnValues(false, 3, handles, values, qualities, times, all_failed);
    EXPECT_EQ(Posted(kOpcDataChange), 0u);
    EXPECT_FALSE(pool1_.HasItems());
    EXPECT_EQ(link_->Counters().data_callbacks, 1u);
    EXPECT_EQ(link_->Counters().data_values, 0u);

    // The second entry succeeds; the third names no item.
    const HRESULT mixed[] = {E_FAIL, S_OK, S_OK};
    group.OnValues(false, 3, handles, values, qualities, times, mixed);
    EXPECT_EQ(Posted(kOpcDataChange), 1u);
    EXPECT_EQ(DrainMain(), 1u);
    EXPECT_EQ(Tag(1).value.number.f64, 6.5);
    EXPECT_EQ(Tag(1).value.quality, kQualityUncertain);
    EXPECT_EQ(Tag(0).update_count, 0u);
    EXPECT_EQ(link_->Counters().data_values, 1u);
}

TEST(LinkUpdateDrain, FaultActionsApplyInOrderWithTheValueBatches) {
    CDbDevice device;
    auto* group = static_cast<CDbGroup*>(device.AddGroup(std::make_unique<CDbGroup>()));
    auto* tag = static_cast<CDbTag*>(group->AddTag(std::make_unique<CDbTag>()));
    CXObjectPool pool1, pool2;
    CLinkUpdateDrain drain;
    const auto push_value = [&](int32_t v) {
        auto batch = std::make_unique<ChangeBatch>();
        batch->Add(group, tag, Value::Int32(v), OPC_QUALITY_GOOD, FileTimeFromUnixMs(1000).ticks);
        pool1.Push(std::move(batch));
    };
    const auto push_fault = [&](int32_t action) {
        auto tags = std::make_unique<ChangeBatch>();
        tags->AddAction(group, tag, static_cast<uint8_t>(action));
        PushFaultAction(pool1, std::move(tags));
    };
    push_value(5);
    push_fault(kFaultZeroValue);
    EXPECT_EQ(drain.Drain(pool1, pool2), 2u);
    EXPECT_EQ(tag->value.number.i32, 0);
    EXPECT_EQ(tag->value.quality, kQualityBad);
    EXPECT_EQ(tag->quality_word, OPC_QUALITY_GOOD);

    // A value received after the reconnect wins over the fault that came before it.
    push_value(6);
    push_fault(kFaultKeepValue);
    push_value(7);
    EXPECT_EQ(drain.Drain(pool1, pool2), 3u);
    EXPECT_EQ(tag->value.number.i32, 7);
    EXPECT_EQ(tag->value.quality, kQualityGood);
    EXPECT_EQ(drain.Drain(pool1, pool2), 0u);
}

}  // namespace
}  // namespace kestrel::testing
