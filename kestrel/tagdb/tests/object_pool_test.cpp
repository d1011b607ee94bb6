/*
 * Tests CXObjectPool, the queue that holds change batches and value copies, and DrainDataChanges,
 * which takes the batches from an incoming pool through a work pool and applies each entry to its
 * tag. OneGroup supplies a device with one group, and BatchOf builds one-entry batches with good
 * quality and a fixed time. The tests cover the default capacity, overflow dropping everything
 * pending, MoveAll/Take/Peek, skipping of unusable entries, and producers on other threads.
 */
#include "kestrel/tagdb/object_pool.h"

#include <gtest/gtest.h>

#include <thread>

#include "kestrel/tagdb/data_change_drain.h"
#include "kestrel/tagdb/run_model.h"
#include "kestrel/tagdb/time_convert.h"

namespace kestrel {
namespace {

struct OneGroup {
    OneGroup() { group = static_cast<CDbGroup*>(device.AddGroup(device.NewGroup())); }
    CDbTag* NewTag() { return static_cast<CDbTag*>(group->AddTag(group->NewTag())); }
    CDbDevice device;
    CDbGroup* group;
};

// One entry: quality 0xC0 and a fixed Unix time converted to file time.
std::unique_ptr<ChangeBatch> BatchOf(CDbGroup* group, CDbTag* tag, int32_t value) {
    auto batch = std::make_unique<ChangeBatch>();
    batch->Add(group, tag, Value::Int32(value), 0xC0, UnixToFileTime(1700000000, 0));
    return batch;
}

// Any requested capacity below 100 becomes 10000; 100 itself is kept.
TEST(CXObjectPool, CapacityBelow100MeansTenThousand) {
    EXPECT_EQ(CXObjectPool(0).Capacity(), 10000u);
    EXPECT_EQ(CXObjectPool(99).Capacity(), 10000u);
    EXPECT_EQ(CXObjectPool(100).Capacity(), 100u);
}

// The 10001st push overflows a pool of 10000, so everything pending is dropped and only that batch
// stays. One entry is applied, carrying the last value, 10000.
TEST(CXObjectPool, OverflowDropsEverythingPendingSoOnlyTheLastBatchArrives) {
    OneGroup g;
    CDbTag* tag = g.NewTag();
    CXObjectPool incoming(10000), work(10000);
    for (int i = 0; i < 10001; ++i) incoming.Push(BatchOf(g.group, tag, i));
    EXPECT_EQ(DrainDataChanges(incoming, work), 1u);
    EXPECT_EQ(tag->update_count, 1u);
    EXPECT_EQ(tag->value.number.i32, 10000);
}

// MoveAll discards the target's stale item, keeps the source's order and empties the source.
TEST(CXObjectPool, MoveAllReplacesTheTargetInOrderAndTakeDetaches) {
    CXObjectPool source(100), target(100);
    TagValue stale;
    stale.number.i32 = -1;
    target.Push(stale);
    for (int i = 0; i < 3; ++i) {
        TagValue v;
        v.kind = kValueInt32;
        v.number.i32 = i;
        source.Push(v);
    }
    source.MoveAll(target);
    EXPECT_FALSE(source.HasItems());
    EXPECT_EQ(source.Count(), 0u);
    EXPECT_TRUE(target.HasItems());
    ASSERT_EQ(target.Count(), 3u);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(target.Peek(static_cast<size_t>(i))->value.number.i32, i);

    // Take leaves a kPoolNone hole at its index without shifting the later items; past the end,
    // Take gives kPoolNone and Peek gives null.
    PoolItem taken = target.Take(1);
    EXPECT_EQ(taken.kind, kPoolValue);
    EXPECT_EQ(taken.value.number.i32, 1);
    EXPECT_EQ(target.Peek(1)->kind, kPoolNone);
    EXPECT_EQ(target.Take(3).kind, kPoolNone);
    EXPECT_EQ(target.Peek(3), nullptr);

    target.Clear();
    EXPECT_FALSE(target.HasItems());
    EXPECT_EQ(target.Count(), 0u);
}

// Entries with a null group or a null tag are skipped, so three of five apply. The return value
// counts applied entries, not batches. Entries apply in order, so a ends with "second" and 0x40.
// The work pool is empty once the drain ends.
TEST(DrainDataChanges, SkipsEntriesWithoutGroupOrTagAndKeepsOrder) {
    OneGroup g;
    CDbTag* a = g.NewTag();
    CDbTag* b = g.NewTag();
    auto batch = std::make_unique<ChangeBatch>();
    const uint64_t t = UnixToFileTime(1700000000, 0);
    batch->Add(g.group, a, Value::Text("first"), 0xC0, t);
    batch->Add(g.group, nullptr, Value::Int32(99), 0xC0, t);
    batch->Add(nullptr, b, Value::Int32(98), 0xC0, t);
    batch->Add(g.group, b, Value::Int32(5), 0x00, t);
    batch->Add(g.group, a, Value::Text("second"), 0x40, t);
    CXObjectPool incoming, work;
    incoming.Push(std::move(batch));
    TagValue stray;  // a value copy in the batch pool is not a batch and is dropped
    incoming.Push(stray);

    EXPECT_EQ(DrainDataChanges(incoming, work), 3u);
    EXPECT_EQ(a->update_count, 2u);
    EXPECT_EQ(a->value.text, "second");
    EXPECT_EQ(a->quality_word, 0x40);
    EXPECT_EQ(b->update_count, 1u);
    EXPECT_EQ(b->value.number.i32, 5);
    EXPECT_EQ(work.Count(), 0u);

    // The second message for the same push finds nothing to do.
    EXPECT_EQ(DrainDataChanges(incoming, work), 0u);
    EXPECT_EQ(a->update_count, 2u);
}

// 4000 batches stay below the default capacity of 10000, so no overflow drop can lose any.
TEST(DrainDataChanges, ProducersOnOtherThreadsLoseNothingBelowCapacity) {
    OneGroup g;
    CDbTag* tag = g.NewTag();
    CXObjectPool incoming, work;
    constexpr int kThreads = 4, kBatches = 1000;
    std::vector<std::thread> producers;
    for (int t = 0; t < kThreads; ++t)
        producers.emplace_back([&] {
            for (int i = 0; i < kBatches; ++i) incoming.Push(BatchOf(g.group, tag, i));
        });
    size_t applied = 0;
    while (applied < kThreads * kBatches) applied += DrainDataChanges(incoming, work);
    for (auto& p : producers) p.join();
    EXPECT_EQ(applied, size_t{kThreads * kBatches});
    EXPECT_EQ(tag->update_count, uint32_t{kThreads * kBatches});
    EXPECT_FALSE(incoming.HasItems());
}

}  // namespace
}  // namespace kestrel
