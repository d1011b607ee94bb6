/*
 * Tests an event record's JSON text and the store's bounding, fan-out and unsubscribing. The JSON
 * tests pin the zone to UTC, so the local time text equals the UTC time. The store test fills the
 * mailbox from two producer threads joined one after the other, which fixes the order of the
 * lists. It then checks what two subscribers receive.
 */
#include "kestrel/events/event_store.h"

#include <gtest/gtest.h>

#include <thread>

#include "common/file_time.h"
#include "common/tests/scoped_time_zone.h"

namespace kestrel {
namespace {

// 2024-03-05 06:07:08.009 UTC as a file time.
constexpr uint64_t kFileTime = kFileTimeUnixEpoch + 1709618828009ULL * kFileTimeTicksPerMs;

// A one-record list told apart only by its cookie, which the store test reads as the list's
// sequence number.
COPCEventRecord Record(uint32_t cookie) {
    COPCEventRecord r;
    r.cookie = cookie;
    return r;
}

TEST(EventJson, MembersInOrderCompactWithTimesAndAttributes) {
    ScopedTimeZone zone(kZoneUtc);
    COPCEventRecord r;
    r.unit = "Dev\"1";
    r.progid = "Kestrel.Sim.1";
    r.change_mask = 1;
    r.new_state = 3;
    r.source = "Plant.Boiler";
    r.time = MakeEventTime(kFileTime);
    r.message = "温度高";
    r.event_type = 4;
    r.event_category = 1;
    r.severity = 700;
    r.condition_name = "HighTemperature";
    r.sub_condition_name = "HI";
    r.quality = 192;
    r.ack_required = true;
    r.active_time = MakeEventTime(kFileTime);
    // This value lies above INT32_MAX, so the expected "cookie":4294967294 shows the cookie is
    // written unsigned.
    r.cookie = 0xFFFFFFFE;
    r.actor_id = "opcsim";
    r.attributes = {"88.5", "Boiler 1", "On"};
    // The expected text also checks that the quote in the unit is escaped, that UTF-8 text passes
    // through unescaped, and that members keep their order.
    EXPECT_EQ(event_json(r),
              "{\"unit\":\"Dev\\\"1\",\"progid\":\"Kestrel.Sim.1\",\"elst\":[{\"changemask\":1,"
              "\"NewState\":3,\"source\":\"Plant.Boiler\",\"time\":\"2024-03-05 06:07:08 009\","
              "\"utc_tm\":1709618828009,\"msg\":\"温度高\",\"event_type\":4,\"event_category\":1,"
              "\"severity\":700,\"condi_name\":\"HighTemperature\",\"sub_condi_name\":\"HI\","
              "\"quality\":192,\"ack_required\":true,\"active_time\":\"2024-03-05 06:07:08 009\","
              "\"utc_active\":1709618828009,\"cookie\":4294967294,\"actor_id\":\"opcsim\","
              "\"attributes\":[\"88.5\",\"Boiler 1\",\"On\"]}]}");
}

TEST(EventJson, ZeroActiveTimeAndTimesOutsideTheCalendar) {
    ScopedTimeZone zone(kZoneUtc);
    COPCEventRecord r;
    // The year 2100 lies beyond 2038, so seconds stay 0 and "utc_tm" is 0. The active time is
    // never set, so it comes out empty and 0.
    r.time =
        MakeEventTime(kFileTimeUnixEpoch + 4102444800000ULL * kFileTimeTicksPerMs);  // year 2100
    const std::string json = event_json(r);
    EXPECT_NE(json.find("\"utc_tm\":0,"), std::string::npos) << json;
    EXPECT_NE(json.find("\"active_time\":\"\",\"utc_active\":0,"), std::string::npos) << json;
    EXPECT_NE(json.find("\"attributes\":[]"), std::string::npos) << json;
}

class Recorder : public IEventSubscriber {
  public:
    void OnEventBatch(const EventBatch& batch) override { seen.push_back(batch); }
    std::vector<EventBatch> seen;
};

TEST(EventStore, KeepsTheNewest4096ListsAndGivesEverySubscriberTheSameList) {
    CEventStore store;
    EXPECT_EQ(store.DistributeEvents(), 0u);
    // Two producer threads, as two links would.
    std::thread a([&] {
        for (uint32_t i = 0; i < 2000; ++i) store.AddEventBatch({Record(i)});
    });
    a.join();
    std::thread b([&] {
        // 2000 + 2100 = 4100 lists, four more than kMaxBatches. Cookies 0..3 are dropped and
        // cookies 4..4099 remain.
        for (uint32_t i = 2000; i < 4100; ++i) store.AddEventBatch({Record(i)});
    });
    b.join();
    ASSERT_TRUE(store.HasPending());

    Recorder first, second;
    store.Subscribe(&first);
    store.Subscribe(&second);
    store.Subscribe(&first);  // once only
    EXPECT_EQ(store.DistributeEvents(), CEventStore::kMaxBatches);
    ASSERT_EQ(first.seen.size(), CEventStore::kMaxBatches);
    ASSERT_EQ(second.seen.size(), CEventStore::kMaxBatches);
    EXPECT_EQ(first.seen.front()->front().cookie, 4u);  // the four oldest were dropped
    EXPECT_EQ(first.seen.back()->front().cookie, 4099u);
    // Both subscribers hold the same pointer, so the list was shared rather than copied per
    // subscriber.
    EXPECT_EQ(first.seen[10].get(), second.seen[10].get());
    EXPECT_FALSE(store.HasPending());

    store.Unsubscribe(&first);
    store.AddEventBatch({Record(7)});
    EXPECT_EQ(store.DistributeEvents(), 1u);
    // first, now unsubscribed, keeps its 4096 lists, while only second receives the new one.
    EXPECT_EQ(first.seen.size(), CEventStore::kMaxBatches);
    EXPECT_EQ(second.seen.size(), CEventStore::kMaxBatches + 1);
}

}  // namespace
}  // namespace kestrel
