/*
 * Tests apartments. A thread enters one by holding an ApartmentScope over a WorkQueue's poster,
 * and DeliverTo then queues work for that thread to run. After the thread leaves, posting fails.
 * With no apartment, DeliverTo runs the work at once on the caller.
 */
#include "kestrel/opc/apartment.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "kestrel/opc/work_queue.h"

namespace kestrel {
namespace {

TEST(Apartment, PostsToTheOwningThreadAndDropsAfterClose) {
    WorkQueue queue;
    ApartmentPtr apartment;
    std::thread::id owner;
    std::atomic<bool> registered{false}, leave{false};
    std::atomic<int> ran{0};
    std::atomic<bool> foreign{false};
    // The worker registers its apartment and drains its queue until told to leave. The final
    // RunPending catches work posted after its last wait, so all ten deliveries are counted before
    // join returns.
    std::thread t([&] {
        ApartmentScope scope(queue.Poster());
        apartment = CurrentApartment();
        owner = std::this_thread::get_id();
        registered = true;
        while (!leave) queue.WaitAndRun(std::chrono::milliseconds(5));
        queue.RunPending();
    });
    while (!registered) std::this_thread::yield();

    EXPECT_EQ(CurrentApartment(), nullptr);  // this thread has none
    for (int i = 0; i < 10; ++i) {
        DeliverTo(apartment, [&] {
            if (std::this_thread::get_id() != owner) foreign = true;
            ++ran;
        });
    }
    leave = true;
    t.join();
    EXPECT_EQ(ran, 10);
    EXPECT_FALSE(foreign);
    // The thread left its apartment: further work is dropped, not run elsewhere.
    EXPECT_FALSE(apartment->Post([&] { ++ran; }));
    EXPECT_EQ(ran, 10);
}

TEST(Apartment, WithoutApartmentWorkRunsAtOnceAndScopesNest) {
    bool ran = false;
    DeliverTo(nullptr, [&] { ran = true; });
    EXPECT_TRUE(ran);

    WorkQueue outer_q, inner_q;
    ApartmentScope outer(outer_q.Poster());
    {
        // Scopes nest: when the inner one ends, the outer apartment is current again, so the later
        // delivery lands on outer_q only.
        ApartmentScope inner(inner_q.Poster());
        EXPECT_EQ(CurrentApartment(), inner.apartment());
    }
    EXPECT_EQ(CurrentApartment(), outer.apartment());
    DeliverTo(CurrentApartment(), [] {});
    // The work stays pending because this thread never drains outer_q.
    EXPECT_EQ(outer_q.Size(), 1u);
    EXPECT_EQ(inner_q.Size(), 0u);
}

}  // namespace
}  // namespace kestrel
