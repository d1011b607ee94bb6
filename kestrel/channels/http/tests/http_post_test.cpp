// The push client against a local receiver: bodies in order, refused bodies posted again until
// accepted, the statistics line on a manual clock, stopping while the receiver hangs; and the
// channel in push mode feeding it from value changes and event lists.
#include "kestrel/channels/http/http_post.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <rapidjson/document.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

#include "kestrel/channels/http/ht_channel.h"
#include "kestrel/channels/http/ht_monitor.h"
#include "kestrel/channels/http/ht_push_queue.h"
#include "kestrel/channels/http/tests/test_support.h"
#include "kestrel/core/sys_clock.h"
#include "kestrel/events/event_store.h"
#include "kestrel/tagdb/value_update.h"

namespace kestrel::httest {
namespace {

// Parses without checking HasParseError. Callers index the fields at once, so a malformed body
// shows up as failed expectations on them.
rapidjson::Document Json(const std::string& text) {
    rapidjson::Document doc;
    doc.Parse(text.c_str());
    return doc;
}

// One device with three tags and a batch holding a value of each and two events.
struct BatchFixture {
    HttpDevice device;
    // Shared, because every event entry of a batch holds the list alive along with a pointer to
    // one of its records.
    std::shared_ptr<std::vector<COPCEventRecord>> events =
        std::make_shared<std::vector<COPCEventRecord>>();

    BatchFixture() {
        device.name = "os1";
        for (const char* name : {"a", "b", "c"}) {
            auto tx = std::make_unique<CTxTag>();
            tx->owner_record = &device;
            tx->name = name;
            tx->item_id = std::string("Item.") + name;
            device.tags.push_back(std::move(tx));
        }
        events->push_back(EventWithCookie(7));
        events->push_back(EventWithCookie(8));
    }
    // Three values, first_value, first_value + 1 and first_value + 2, for tags a, b and c, then
    // one entry per event in the list.
    std::unique_ptr<PushBatch> Batch(int32_t first_value) const {
        auto batch = std::make_unique<PushBatch>();
        for (int i = 0; i < 3; ++i) {
            TagValue v;
            v.owner = device.tags[static_cast<size_t>(i)].get();
            v.kind = kValueInt32;
            v.quality = kQualityGood;
            v.number.i32 = first_value + i;
            batch->values.push_back(std::move(v));
        }
        for (const auto& e : *events) batch->events.push_back({events, &e});
        return batch;
    }
};

// One batch holding values and events gives two posts in that order: type 0 with asdu_list, then
// type 1 with event_list.
TEST(HttpPost, BatchWithValuesAndEventsGivesTwoPostsInOrder) {
    Receiver receiver;
    CPushReadyQueue ready;
    CHTMonitor monitor;
    BatchFixture f;
    ready.Put(f.Batch(10));
    CHttpPost post(receiver.Url(), ready, monitor);
    post.Start();
    const auto bodies = receiver.WaitBodies(2);
    ASSERT_EQ(bodies.size(), 2u);
    const rapidjson::Document values = Json(bodies[0]);
    EXPECT_EQ(values["type"].GetInt(), 0);
    const auto& asdu = values["asdu_list"];
    ASSERT_EQ(asdu.Size(), 3u);
    for (rapidjson::SizeType i = 0; i < 3; ++i) {
        EXPECT_STREQ(asdu[i]["src"].GetString(), "os1");
        EXPECT_EQ(asdu[i]["val"].GetInt(), static_cast<int>(10 + i));
    }
    EXPECT_STREQ(asdu[2]["item"].GetString(), "Item.c");
    const rapidjson::Document events = Json(bodies[1]);
    EXPECT_EQ(events["type"].GetInt(), 1);
    ASSERT_EQ(events["event_list"].Size(), 2u);
    EXPECT_EQ(events["event_list"][1]["cookie"].GetUint(), 8u);
    // The receiver saw application/json on the values post and no content type on the events post.
    EXPECT_EQ(receiver.headers, (std::vector<std::string>{"application/json", "(none)"}));
    EXPECT_TRUE(monitor.Has("HTTP-Post 初始化成功!", kTrafficTx));
    // The receiver has the body before the client has the answer.
    EXPECT_TRUE(WaitFor([&] { return post.posts_ok() == 2; }));
    post.StopAndWait();
    // Two posts in all: nothing was posted again.
    EXPECT_EQ(post.posts(), 2u);
    EXPECT_TRUE(monitor.Has("服务已停止!", kTrafficTx));
    EXPECT_TRUE(monitor.Has("服务停止成功.", kTrafficTx));
}

// The event list is emptied, so each batch gives only a values post. The first batch is posted
// three times with the same body until the 204; the second batch follows once and gets 200.
TEST(HttpPost, RefusedBodyIsPostedAgainUntilAccepted) {
    // 500 and 302 are refusals; 204 accepts. The next batch waits behind the refused body.
    Receiver receiver({500, 302, 204, 200});
    CPushReadyQueue ready;
    CHTMonitor monitor;
    BatchFixture f;
    f.events->clear();
    ready.Put(f.Batch(1));
    ready.Put(f.Batch(100));
    CHttpPost post(receiver.Url(), ready, monitor);
    post.Start();
    const auto bodies = receiver.WaitBodies(4);
    EXPECT_TRUE(WaitFor([&] { return post.posts_ok() == 2; }));
    post.StopAndWait();
    ASSERT_EQ(bodies.size(), 4u);
    EXPECT_EQ(bodies[0], bodies[1]);
    EXPECT_EQ(bodies[1], bodies[2]);
    EXPECT_EQ(Json(bodies[3])["asdu_list"][0]["val"].GetInt(), 100);
    EXPECT_TRUE(monitor.Has("Post Responsed Err 500! Msg:busy", kTrafficTx));
    EXPECT_TRUE(monitor.Has("Post Responsed Err 302! Msg:busy", kTrafficTx));
    // posts() counts every attempt, posts_ok() only the accepted ones.
    EXPECT_EQ(post.posts(), 4u);
    EXPECT_EQ(post.posts_ok(), 2u);
}

TEST(HttpPost, UnreachableReceiverIsRetriedWithTheTransferError) {
    // A port that was just free: connections are refused.
    const int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len);
    close(s);
    CPushReadyQueue ready;
    CHTMonitor monitor;
    BatchFixture f;
    ready.Put(f.Batch(1));
    CHttpPost post("http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/", ready,
                   monitor);
    post.Start();
    // At least three failed attempts, each shown with the same transfer error, show the body is
    // posted again after each failure.
    EXPECT_TRUE(WaitFor([&] { return monitor.CountOf("Post Err.7") >= 3; }));
    post.StopAndWait();
    EXPECT_EQ(post.posts_ok(), 0u);
}

TEST(HttpPost, StopWhileTheReceiverHangsEndsWithinTheTimeOut) {
    // Accepts connections (the kernel does) but never reads or answers.
    const int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(listen(s, 8), 0);
    socklen_t len = sizeof addr;
    getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len);
    CPushReadyQueue ready;
    CHTMonitor monitor;
    BatchFixture f;
    ready.Put(f.Batch(1));
    CHttpPost post("http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/", ready,
                   monitor);
    post.Start();
    // The first post is under way before the stop is asked for.
    ASSERT_TRUE(WaitFor([&] { return post.posts() >= 1; }));
    const auto begin = std::chrono::steady_clock::now();
    post.StopAndWait();
    // Stopping must not wait out the transfer time-out of the post in flight.
    EXPECT_LT(std::chrono::steady_clock::now() - begin,
              std::chrono::seconds(CHttpPost::kTimeoutSec));
    EXPECT_FALSE(post.running());
    close(s);
}

// With no URL nothing is posted, but the thread keeps stepping, and the statistics line is written
// at the first step, then whenever 29000 ms have passed on the clock.
TEST(HttpPost, StatisticsLineAtTheFirstStepThenEveryTwentyNineSeconds) {
    CManualClock clock;
    CSysClock::SetSource(&clock);
    CPushReadyQueue ready;
    CHTMonitor monitor;
    CHttpPost post("", ready, monitor);  // no URL: the client idles but keeps its statistics
    post.Start();
    const char* line = "HTTP.Post>>> Run.CT:";
    EXPECT_TRUE(WaitFor([&] { return monitor.CountOf(line) == 1; }));
    // After 28000 ms and at least three more steps, the second line has still not come.
    clock.Advance(28000);
    const uint32_t steps = post.steps();
    EXPECT_TRUE(WaitFor([&] { return post.steps() >= steps + 3; }));
    EXPECT_EQ(monitor.CountOf(line), 1u);
    // The clock reaches 29000 ms since the first line, so the next step writes the second.
    clock.Advance(1000);
    EXPECT_TRUE(WaitFor([&] { return monitor.CountOf(line) == 2; }));
    EXPECT_TRUE(monitor.Has(line, kTrafficRx));
    EXPECT_FALSE(monitor.Has("HTTP-Post 初始化成功!"));
    post.StopAndWait();
    // The source is reset only after StopAndWait, once the client's thread no longer runs.
    CSysClock::SetSource(nullptr);
}

// The channel in push mode: value changes and an event list reach the receiver in arrival order.
TEST(HttpPushChannel, ValueChangesAndEventsReachTheReceiver) {
    Receiver receiver;
    HttpDb data;
    CEventStore store;
    CHTChannel channel;
    channel.pflg = kHttpPushMode;
    channel.url = receiver.Url();
    channel.Bind(data.db);
    channel.Start(ChannelContext{.db = &data.db, .events = &store});
    ASSERT_TRUE(channel.push_active());
    CDbTag* t1 = data.Tag("db.os1.g.t1");
    t1->value.kind = kValueInt32;
    for (int32_t v = 1; v <= 3; ++v) {
        t1->value.number.i32 = v;
        NotifyChanged(*t1);
    }
    EventList list;
    list.push_back(EventWithCookie(5));
    store.AddEventBatch(std::move(list));
    store.DistributeEvents();

    std::vector<int> values;
    std::vector<unsigned> cookies;
    // WaitBodies(0) is read again from the start on each pass, so both lists are rebuilt each time
    // rather than added to.
    ASSERT_TRUE(WaitFor([&] {
        values.clear();
        cookies.clear();
        for (const std::string& body : receiver.WaitBodies(0)) {
            const rapidjson::Document doc = Json(body);
            if (doc["type"].GetInt() == 0)
                for (const auto& v : doc["asdu_list"].GetArray())
                    values.push_back(v["val"].GetInt());
            else
                for (const auto& e : doc["event_list"].GetArray())
                    cookies.push_back(e["cookie"].GetUint());
        }
        return values.size() == 3 && cookies.size() == 1;
    })) << values.size()
        << " values, " << cookies.size() << " events; " << channel.monitor().CountOf("Post")
        << " post rows";
    EXPECT_EQ(values, (std::vector<int>{1, 2, 3}));  // every change, not just the last
    EXPECT_EQ(cookies, std::vector<unsigned>{5});
    channel.Stop();
    EXPECT_FALSE(channel.push_active());
}

// While the receiver is slow a batch of events alone must not grow without bound: it is handed
// over at the bound like a full batch of values.
TEST(HttpPushChannel, EventsAloneAreCutIntoBoundedBatches) {
    Receiver receiver;
    HttpDb data;
    CHTChannel channel;
    channel.pflg = kHttpPushMode;
    channel.url = receiver.Url();
    channel.Bind(data.db);
    // One list of 2,500 events waits in the change pool before the thread's first pass.
    constexpr uint32_t kEvents = 2500;
    auto list = std::make_shared<EventList>();
    for (uint32_t i = 0; i < kEvents; ++i) list->push_back(EventWithCookie(i));
    PoolItem item;
    item.kind = kPoolEvents;
    item.events = list;
    channel.change_pool().Push(std::move(item));
    // The context has no event store; the events here come only from the pool.
    channel.Start(ChannelContext{.db = &data.db});

    std::vector<uint32_t> cookies;
    size_t largest = 0;
    ASSERT_TRUE(WaitFor([&] {
        cookies.clear();
        largest = 0;
        for (const std::string& body : receiver.WaitBodies(0)) {
            const rapidjson::Document doc = Json(body);
            const auto& events = doc["event_list"];
            largest = std::max<size_t>(largest, events.Size());
            for (const auto& e : events.GetArray()) cookies.push_back(e["cookie"].GetUint());
        }
        return cookies.size() == kEvents;
    })) << cookies.size();
    EXPECT_LE(largest, PushBatch::kMaxEvents);
    for (uint32_t i = 0; i < kEvents; ++i) ASSERT_EQ(cookies[i], i);
    channel.Stop();
}

TEST(HttpPushChannel, ShortUrlLeavesPushModeOff) {
    HttpDb data;
    CHTChannel channel;
    channel.pflg = kHttpPushMode;
    // A URL this short does not turn push mode on. The notified change is still taken out of the
    // pool, but nothing is put in the ready queue.
    channel.url = "http:/x";  // 7 characters
    channel.Bind(data.db);
    channel.Start(ChannelContext{.db = &data.db});
    EXPECT_FALSE(channel.push_active());
    CDbTag* t1 = data.Tag("db.os1.g.t1");
    NotifyChanged(*t1);
    EXPECT_TRUE(WaitFor([&] { return !channel.change_pool().HasItems(); }));
    EXPECT_EQ(channel.ready_queue().Size(), 0u);
    channel.Stop();
}

// Changes beyond the pool's capacity are counted and reported as one monitor line once the thread
// runs.
TEST(HttpPushChannel, LossesAreReported) {
    HttpDb data;
    CHTChannel channel;
    channel.pflg = kHttpPushMode;
    channel.url = "http://127.0.0.1:9/none";
    channel.Bind(data.db);
    // More changes than the pool holds before the thread runs: the pool empties itself once.
    CDbTag* t1 = data.Tag("db.os1.g.t1");
    // kChangePoolCapacity + 1 notifications, all made before Start.
    for (size_t i = 0; i <= CHTChannel::kChangePoolCapacity; ++i) NotifyChanged(*t1);
    channel.Start(ChannelContext{.db = &data.db});
    EXPECT_TRUE(WaitFor([&] {
        return channel.monitor().Has("Change pool overflow: 50000 values and event lists dropped.");
    }));
    channel.Stop();

    CPushReadyQueue ready;
    BatchFixture f;
    // The ready queue takes kMaxBatches batches without dropping any.
    for (size_t i = 0; i < CPushReadyQueue::kMaxBatches; ++i)
        EXPECT_EQ(ready.Put(f.Batch(0)).batches, 0u);
    // One batch over the bound drops one batch, reported with its 3 values and 2 events.
    const PushDrop drop = ready.Put(f.Batch(1));
    EXPECT_EQ(drop.batches, 1u);
    EXPECT_EQ(drop.values, 3u);
    EXPECT_EQ(drop.events, 2u);
    std::deque<std::unique_ptr<PushBatch>> taken;
    ready.TakeAll(taken);
    ASSERT_EQ(taken.size(), CPushReadyQueue::kMaxBatches);
    // The newest batch, value 1, is kept at the back and an older one gave way; TakeAll leaves the
    // queue empty, so it is no longer ready.
    EXPECT_EQ(taken.back()->values[0].number.i32, 1);
    EXPECT_FALSE(ready.Ready());
}

}  // namespace
}  // namespace kestrel::httest
