// The hand-over box: order and the pending flag, the limit that drops the oldest, many producers
// against one taker, and items freed outside the lock.
#include "common/mailbox.h"

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

namespace kestrel {
namespace {

TEST(Mailbox, TakesEverythingInOrderAndTracksPending) {
    Mailbox<std::unique_ptr<int>> box;
    EXPECT_FALSE(box.Pending());
    EXPECT_TRUE(box.TakeAll().empty());
    for (int i = 1; i <= 3; ++i) box.Put(std::make_unique<int>(i));
    EXPECT_TRUE(box.Pending());
    EXPECT_EQ(box.Size(), 3u);
    const auto taken = box.TakeAll();
    ASSERT_EQ(taken.size(), 3u);
    EXPECT_EQ(*taken[0], 1);
    EXPECT_EQ(*taken[2], 3);
    EXPECT_FALSE(box.Pending());
    EXPECT_EQ(box.Size(), 0u);
    box.Put(std::make_unique<int>(4));
    box.Clear();
    EXPECT_FALSE(box.Pending());
    EXPECT_TRUE(box.TakeAll().empty());
}

TEST(Mailbox, LimitKeepsTheNewest) {
    Mailbox<int, std::deque<int>> box(3);
    for (int i = 1; i <= 5; ++i) box.Put(i);
    EXPECT_EQ(box.Size(), 3u);
    EXPECT_EQ(box.TakeAll(), (std::deque<int>{3, 4, 5}));
}

// Whatever the box lets go of is destroyed after its lock is released: an item whose destructor
// asks the box again must not find it locked.
TEST(Mailbox, DroppedAndClearedItemsAreFreedOutsideTheLock) {
    struct Probe {
        std::function<void()> on_free;
        ~Probe() {
            if (on_free) on_free();
        }
    };
    Mailbox<std::unique_ptr<Probe>, std::deque<std::unique_ptr<Probe>>> box(1);
    int freed = 0;
    auto probe = [&] {
        auto p = std::make_unique<Probe>();
        p->on_free = [&] {
            box.Size();
            ++freed;
        };
        return p;
    };
    box.Put(probe());
    box.Put(probe());  // drops the first
    EXPECT_EQ(freed, 1);
    box.Clear();
    EXPECT_EQ(freed, 2);
}

TEST(Mailbox, ManyProducersOneTakerLoseNothingAndKeepEachProducersOrder) {
    constexpr int kProducers = 4;
    constexpr int kEach = 20000;
    Mailbox<std::pair<int, int>> box;
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p) {
        producers.emplace_back([&box, p] {
            for (int i = 0; i < kEach; ++i) box.Put({p, i});
        });
    }
    std::vector<int> next(kProducers, 0);
    int received = 0;
    bool ordered = true;
    while (received < kProducers * kEach) {
        const auto taken = box.TakeAll();
        if (taken.empty()) std::this_thread::yield();
        for (const auto& [p, i] : taken) {
            ordered = ordered && next[static_cast<size_t>(p)] == i;
            next[static_cast<size_t>(p)] = i + 1;
            ++received;
        }
    }
    for (auto& t : producers) t.join();
    EXPECT_TRUE(ordered);
    EXPECT_EQ(received, kProducers * kEach);
    EXPECT_FALSE(box.Pending());
}

}  // namespace
}  // namespace kestrel
