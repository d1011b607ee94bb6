// The HTTP channel serving on 127.0.0.1 with libcurl as the client: device values, events,
// forbidden paths, asynchronous and synchronous writes answered through a recording link, the
// parked synchronous request that never stalls others, and the listen retry on a manual clock.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <rapidjson/document.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>

#include "kestrel/channels/http/ht_channel.h"
#include "kestrel/channels/http/tests/test_support.h"
#include "kestrel/core/log.h"
#include "kestrel/core/sys_clock.h"
#include "kestrel/events/event_store.h"
#include "kestrel/tagdb/value_update.h"
#include "kestrel/testing/audit_trail.h"

namespace kestrel::httest {
namespace {

// Parses without checking HasParseError. Tests that need a well-formed answer assert on the
// document's shape, or index it directly, right after calling this.
rapidjson::Document Json(const std::string& text) {
    rapidjson::Document doc;
    doc.Parse(text.c_str());
    return doc;
}

// Each test runs the channel on a manual clock installed as the system clock source, so the set
// deadlines and the listen retry move only when a test calls Advance. TearDown stops the channel
// while the manual clock is still the source.
class HtServerTest : public ::testing::Test {
  protected:
    void SetUp() override { CSysClock::SetSource(&clock_); }
    void TearDown() override {
        channel_.Stop();
        CSysClock::SetSource(nullptr);
    }

    // Server mode on an ephemeral port of 127.0.0.1.
    void StartServer(int port = 0) {
        // Bind precedes Start so that the tags of data_.db are tied to the channel before its
        // thread serves them.
        channel_.pflg = kHttpServerMode;
        channel_.listen_address = "127.0.0.1";
        channel_.port = port;
        channel_.Bind(data_.db);
        channel_.Start(ChannelContext{.db = &data_.db, .events = &store_});
        // Port 0 lets the system pick a free port, which the channel should get at once. A fixed
        // port may already be taken, as in the retry test, so that caller waits for listening
        // itself.
        if (port == 0) {
            ASSERT_TRUE(WaitFor([&] { return channel_.listening(); }));
        }
    }
    // Uses listening_port(), the port actually bound; channel_.port stays 0 when an ephemeral port
    // was asked for.
    std::string Url(const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(channel_.listening_port()) + path;
    }
    // Passes the body to Fetch. The other requests give Fetch only a URL.
    Reply Post(const std::string& path, const std::string& body) { return Fetch(Url(path), &body); }

    // Members are destroyed in reverse order, so channel_, declared last, goes before the store,
    // the database and the clock that Start handed it.
    CManualClock clock_;
    HttpDb data_;
    CEventStore store_;
    CHTChannel channel_;
};

// Two changes, 41 then 42, are notified back to back; the answer must carry only the latest value
// of each tag.
TEST_F(HtServerTest, DataAnswersTheNamedDeviceWithItsLatestValues) {
    StartServer();
    CDbTag* t1 = data_.Tag("db.os1.g.t1");
    t1->value.kind = kValueInt32;
    t1->value.number.i32 = 41;
    t1->value.quality = kQualityGood;
    NotifyChanged(*t1);
    t1->value.number.i32 = 42;
    NotifyChanged(*t1);

    Reply reply;
    // Changes reach the server asynchronously, so the test fetches again until 42 appears; seeing
    // 41 alone does not end the wait.
    ASSERT_TRUE(WaitFor([&] {
        reply = Fetch(Url("/data?device=OS1"));
        return reply.body.find("\"val\":42") != std::string::npos;
    })) << reply.body;
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.type, "application/json;charset=utf-8");
    const rapidjson::Document doc = Json(reply.body);
    ASSERT_TRUE(doc.IsObject());
    // The query asked for "OS1" and the device is named "os1" in the answer, so device names match
    // without regard to case.
    const auto& device = doc["data"]["devices"][0];
    EXPECT_STREQ(device["name"].GetString(), "os1");
    const auto& rts = device["rts"];
    // Tags come in the device's own order with their own spelling. T2 was never notified, so it
    // has a quality field but no val field.
    ASSERT_EQ(rts.Size(), 4u);
    const char* names[] = {"t1", "T2", "s3", "ro"};
    for (rapidjson::SizeType i = 0; i < 4; ++i) EXPECT_STREQ(rts[i]["name"].GetString(), names[i]);
    EXPECT_EQ(rts[1]["q"].GetInt(), 255);  // no value yet
    EXPECT_FALSE(rts[1].HasMember("val"));
}

// Requests that never reach the handler's work. A missing or empty device parameter gives 400 as
// plain text, an unknown device gives 400 as JSON, and any other path gives 403, even one that
// only starts with "/data".
TEST_F(HtServerTest, ErrorAnswers) {
    StartServer();
    const std::string not_found =
        "{\"code\":-1,\"err\":\"Exception\",\"msg\":\"device was not found!\"}";
    const std::string forbidden = "{\"code\":-1,\"err\":\"Exception\",\"msg\":\"Forbidden\"}";
    struct Case {
        std::string path;
        long status;
        std::string type;
        std::string body;
    };
    const Case cases[] = {
        {"/data", 400, "text/plain", "missing device param"},
        {"/data?device=", 400, "text/plain", "missing device param"},
        {"/data?device=os3", 400, "application/json", not_found},
        {"/", 403, "application/json", forbidden},
        {"/data/x?device=os1", 403, "application/json", forbidden},
        {"/status", 403, "application/json", forbidden},
    };
    for (const Case& c : cases) {
        const Reply reply = Fetch(Url(c.path));
        EXPECT_EQ(reply.status, c.status) << c.path;
        EXPECT_EQ(reply.type, c.type) << c.path;
        EXPECT_EQ(reply.body, c.body) << c.path;
    }
    // A body one byte over CHTServer::kMaxBody is refused with 413 before any command in it is
    // read.
    const Reply huge = Post("/set", std::string(CHTServer::kMaxBody + 1, ' '));
    EXPECT_EQ(huge.status, 413);
}

// Cookies 0 to 1000 make 1001 events, one more than the list keeps, so the oldest (cookie 0) must
// be the one that falls out.
TEST_F(HtServerTest, EventListKeepsTheNewestThousandAndClears) {
    StartServer();
    EventList list;
    for (uint32_t i = 0; i < 1001; ++i) list.push_back(EventWithCookie(i));
    store_.AddEventBatch(std::move(list));
    store_.DistributeEvents();

    Reply reply;
    // The events arrive through the store's distribution asynchronously. The newest cookie, 1000,
    // shows the whole batch is in.
    ASSERT_TRUE(WaitFor([&] {
        reply = Fetch(Url("/event"));
        return reply.body.find("\"cookie\":1000") != std::string::npos;
    }));
    rapidjson::Document doc = Json(reply.body);
    const auto& events = doc["data"]["events"];
    ASSERT_EQ(events.Size(), 1000u);
    EXPECT_EQ(events[0]["cookie"].GetUint(), 1u);  // the oldest was dropped
    EXPECT_EQ(events[999]["cookie"].GetUint(), 1000u);

    // clear=0 leaves the list as it is. clear=1 still answers with all 1000 events and empties the
    // list only afterwards, as the next fetch shows.
    EXPECT_EQ(Json(Fetch(Url("/event?clear=0")).body)["data"]["events"].Size(), 1000u);
    reply = Fetch(Url("/event?clear=1"));
    EXPECT_EQ(Json(reply.body)["data"]["events"].Size(), 1000u);  // answered, then cleared
    reply = Fetch(Url("/event"));
    EXPECT_EQ(reply.body,
              "{\"code\":0,\"error\":\"\",\"msg\":\"success\",\"data\":{\"events\":[]}}");
}

// Three commands. "t2" on "OS1" resolves to the tag db.os1.g.T2 despite the case, vt 2 turns the
// text "2.5" into a float64, and vt 3 keeps "on" as text. "ro" is refused for lack of write
// permission and never reaches the link.
TEST_F(HtServerTest, AsynchronousSetQueuesWritesAndAnswersAtOnce) {
    StartServer();
    const Reply reply = Post("/set", R"({"cmds":[
        {"uuid":"u1","device":"OS1","tag":"t2","val":"2.5","vt":2,"rsp":1},
        {"device":"os1","tag":"s3","val":"on","vt":3},
        {"device":"os1","tag":"ro","val":1,"vt":1}]})");
    // Without "sync" the answer is a fixed success body sent before any write has been answered.
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.type, "application/json");
    EXPECT_EQ(reply.body, "{\"code\":0,\"err\":\"\",\"msg\":\"ok\",\"data\":\"success\"}");

    // The link hands back writes in the order they were issued. Tickets count from 1 in that
    // order, and the channel itself is named as the sink for the answers.
    auto w1 = data_.link->TakeWrite();
    ASSERT_NE(w1, nullptr);
    EXPECT_EQ(w1->tag, data_.Tag("db.os1.g.T2"));
    EXPECT_EQ(w1->value.kind, kValueFloat64);
    EXPECT_DOUBLE_EQ(w1->value.number.f64, 2.5);
    EXPECT_EQ(w1->ticket, 1u);
    EXPECT_EQ(w1->answer_sink, static_cast<IWriteAnswerSink*>(&channel_));
    auto w2 = data_.link->TakeWrite();
    ASSERT_NE(w2, nullptr);
    EXPECT_EQ(w2->value.kind, kValueText);
    EXPECT_EQ(w2->value.text, "on");
    EXPECT_EQ(w2->ticket, 2u);
    EXPECT_TRUE(channel_.monitor().Has("解析:设备定位:os1成功,但标签:ro没有可写权限."));
    EXPECT_TRUE(channel_.monitor().Has("IO下置: Tag=T2 Value=2.50000"));

    // The answers of writes nobody waits for are drained and shown, not kept.
    RecordingLink::Answer(std::move(w1), 0, "written");
    EXPECT_TRUE(WaitFor(
        [&] { return channel_.monitor().Has(">>> IO Write Responsed. Result=0 Inf:written"); }));
    // Nobody waits for the answer, so it is not kept after it has been shown.
    EXPECT_FALSE(channel_.HasWriteResponses());
}

// Bodies from which no write is issued. Empty and unparsable bodies both count as having no
// payload, a JSON array is refused with 403, and a cmds field that is not an array counts as
// missing. An empty or wholly unresolvable list gives "no valid cmd"; with sync set, the empty
// list still gets an ok body with an empty result list, under status 400.
TEST_F(HtServerTest, SetBodiesThatIssueNothing) {
    StartServer();
    const std::string no_valid = "{\"code\":-1,\"err\":\"Exception\",\"msg\":\"no valid cmd\"}";
    struct Case {
        std::string body;
        long status;
        std::string answer;
    };
    const Case cases[] = {
        {"", 400, "{\"code\":-1,\"err\":\"Exception\",\"msg\":\"no payload(body).\"}"},
        {"{oops", 400, "{\"code\":-1,\"err\":\"Exception\",\"msg\":\"no payload(body).\"}"},
        {"[1]", 403, "{\"code\":-1,\"err\":\"Exception\",\"msg\":\"Forbidden\"}"},
        {"{\"cmds\":3}", 400, "{\"code\":-1,\"err\":\"Exception\",\"msg\":\"no field:cmds\"}"},
        {"{\"cmds\":[]}", 400, no_valid},
        {"{\"cmds\":[{\"device\":\"os9\",\"tag\":\"t1\",\"val\":1,\"vt\":1}]}", 400, no_valid},
        {"{\"sync\":1,\"cmds\":[]}", 400,
         "{\"code\":0,\"err\":\"\",\"msg\":\"ok\",\"data\":{\"result_list\":[]}}"},
    };
    for (const Case& c : cases) {
        const Reply reply = Post("/set", c.body);
        EXPECT_EQ(reply.status, c.status) << c.body;
        EXPECT_EQ(reply.body, c.answer) << c.body;
    }
    // The two failure reasons of the cases above are also written to the monitor.
    EXPECT_TRUE(channel_.monitor().Has("解析:没有可识别的命令字段"));
    EXPECT_TRUE(channel_.monitor().Has("解析:无法定位设备:os9"));
}

// The synchronous POST blocks until its writes are answered, so it runs on another thread while
// this one plays the device link. Five commands fail before being issued (unknown device, unknown
// tag, no write permission, missing val, unsupported vt 9). Only the sixth reaches the link, and
// every command is reported in request order.
TEST_F(HtServerTest, SynchronousSetReportsEveryCommandInOrder) {
    StartServer();
    auto pending = std::async(std::launch::async, [&] {
        return Post("/set", R"({"sync":1,"sync_to":5,"cmds":[
            {"uuid":"a","device":"nope","tag":"t1","val":1,"vt":1},
            {"uuid":"b","device":"os1","tag":"zz","val":1,"vt":1},
            {"uuid":"c","device":"OS1","tag":"RO","val":1,"vt":1},
            {"uuid":"d","device":"os1","tag":"t1","vt":1},
            {"uuid":"e","device":"os1","tag":"t1","val":"5","vt":9},
            {"device":"os1","tag":"t1","val":"17","vt":1}]})");
    });
    // The only write issued is the last command's; vt 1 with the text "17" gives the int32 17.
    auto write = data_.link->TakeWrite();
    ASSERT_NE(write, nullptr);
    EXPECT_EQ(write->value.number.i32, 17);
    RecordingLink::Answer(std::move(write), 0, "ok");
    // The result list echoes device and tag names as they were sent ("OS1", "RO"). A command
    // without uuid is named "tagidx" plus its index, 5 for the sixth command. An unknown device
    // leaves the tag empty, and rsn 0 carries the link's answer text "ok".
    const Reply reply = pending.get();
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.type, "application/json;charset=utf-8");
    EXPECT_EQ(reply.body,
              "{\"code\":0,\"err\":\"\",\"msg\":\"ok\",\"data\":{\"result_list\":["
              "{\"uuid\":\"a\",\"device\":\"nope\",\"tag\":\"\",\"wr_val\":\"\",\"rsn\":-1,"
              "\"rss\":\"解析:无法定位设备:nope\"},"
              "{\"uuid\":\"b\",\"device\":\"os1\",\"tag\":\"zz\",\"wr_val\":\"\",\"rsn\":-1,"
              "\"rss\":\"解析:设备定位:os1成功,但无法定位标签:zz\"},"
              "{\"uuid\":\"c\",\"device\":\"OS1\",\"tag\":\"RO\",\"wr_val\":\"\",\"rsn\":-1,"
              "\"rss\":\"解析:设备定位:OS1成功,但标签:RO没有可写权限.\"},"
              "{\"uuid\":\"d\",\"device\":\"os1\",\"tag\":\"t1\",\"wr_val\":\"\",\"rsn\":-1,"
              "\"rss\":\"解析:os1.t1 控制缺少val字段\"},"
              "{\"uuid\":\"e\",\"device\":\"os1\",\"tag\":\"t1\",\"wr_val\":\"5\",\"rsn\":-1,"
              "\"rss\":\"IO下置:os1.t1 vt字段不支持的数据类型或数据错误\"},"
              "{\"uuid\":\"tagidx5\",\"device\":\"os1\",\"tag\":\"t1\",\"wr_val\":\"17\",\"rsn\":0,"
              "\"rss\":\"ok\"}]}}");
}

// With vt 2, "nan", "-inf" and "Infinity" do not give finite numbers, and "1e999" overflows a
// double to infinity. All four are refused with one reason, and only 2.5 is issued.
TEST_F(HtServerTest, NonFiniteValuesAreRefusedAndNeverWritten) {
    StartServer();
    auto pending = std::async(std::launch::async, [&] {
        return Post("/set", R"({"sync":1,"sync_to":5,"cmds":[
            {"uuid":"a","device":"os1","tag":"t1","val":"nan","vt":2},
            {"uuid":"b","device":"os1","tag":"t1","val":"-inf","vt":2},
            {"uuid":"c","device":"os1","tag":"t1","val":"Infinity","vt":2},
            {"uuid":"d","device":"os1","tag":"t1","val":"1e999","vt":2},
            {"uuid":"e","device":"os1","tag":"t1","val":"2.5","vt":2}]})");
    });
    auto write = data_.link->TakeWrite();
    ASSERT_NE(write, nullptr);
    EXPECT_DOUBLE_EQ(write->value.number.f64, 2.5);
    RecordingLink::Answer(std::move(write), 0, "ok");
    const Reply reply = pending.get();
    // Pending() of 0 after the reply shows nothing beyond the one taken write was queued.
    EXPECT_EQ(data_.link->Pending(), 0u);
    const rapidjson::Document doc = Json(reply.body);
    const auto& results = doc["data"]["result_list"];
    ASSERT_EQ(results.Size(), 5u) << reply.body;
    const char* sent[] = {"nan", "-inf", "Infinity", "1e999"};
    for (rapidjson::SizeType i = 0; i < 4; ++i) {
        EXPECT_EQ(results[i]["rsn"].GetInt(), -1) << sent[i];
        // wr_val echoes the text the client sent, not the number it was turned into.
        EXPECT_STREQ(results[i]["wr_val"].GetString(), sent[i]);
        EXPECT_STREQ(results[i]["rss"].GetString(),
                     "IO下置:os1.t1 val字段不是有限数值(NaN/Inf),拒绝写入");
    }
    EXPECT_EQ(results[4]["rsn"].GetInt(), 0);
}

// Bytes that are not UTF-8 in echoed texts become U+FFFD, so the answer stays valid JSON.
TEST_F(HtServerTest, AnswersStayValidUtf8WhateverTheRequestHeld) {
    // The first command has an unknown device and the second an unknown tag, so nothing is issued
    // and the status is 400. The answer still lists both commands with their invalid bytes
    // replaced.
    StartServer();
    const Reply reply = Post("/set",
                             "{\"sync\":1,\"cmds\":["
                             "{\"uuid\":\"u\xFF\",\"device\":\"os\xC3\",\"val\":1,\"vt\":1},"
                             "{\"uuid\":\"\xED\xA0\x80\",\"device\":\"os1\",\"tag\":\"t\xFE\","
                             "\"val\":1,\"vt\":1}]}");
    EXPECT_EQ(reply.status, 400);
    rapidjson::Document doc;
    // With kParseValidateEncodingFlag, rapidjson fails on any invalid UTF-8, so a clean parse
    // shows the whole answer is valid.
    doc.Parse<rapidjson::kParseValidateEncodingFlag>(reply.body.c_str());
    ASSERT_FALSE(doc.HasParseError()) << reply.body;
    const auto& results = doc["data"]["result_list"];
    ASSERT_EQ(results.Size(), 2u);
    // U+FFFD, the replacement character, in UTF-8.
    const std::string r = "\xEF\xBF\xBD";
    EXPECT_EQ(results[0]["uuid"].GetString(), "u" + r);
    EXPECT_EQ(results[0]["rss"].GetString(), "解析:无法定位设备:os" + r);
    // A three-byte sequence that UTF-8 rejects as a whole becomes three replacement characters,
    // one per byte.
    EXPECT_EQ(results[1]["uuid"].GetString(), r + r + r);
    EXPECT_EQ(results[1]["tag"].GetString(), "t" + r);
}

// The wait limit runs on the uptime clock, to the millisecond; while one request waits, others
// are served and value changes keep flowing.
TEST_F(HtServerTest, WaitingSetTimesOutOnTheClockWithoutStallingOthers) {
    StartServer();
    struct Case {
        uint32_t start_ms;  // the clock moves this far before the request
        int sync_to;
        uint32_t not_yet_ms;  // the clock moved this far: still waiting
        uint32_t limit_ms;
    };
    // sync_to is in seconds. 3 waits exactly 3000 ms, while 0 waits 1000 ms and 60 only 10000 ms.
    // In the last case the clock first moves 700 ms, and the wait still counts from the request:
    // 2999 ms after it, the request still waits. The clock keeps its time from case to case.
    const Case cases[] = {
        {0, 0, 500, 1000}, {0, 60, 9000, 10000}, {0, 3, 2000, 3000}, {700, 3, 2999, 3000}};
    for (const Case& c : cases) {
        clock_.Advance(c.start_ms);
        const std::string body = "{\"sync\":1,\"sync_to\":" + std::to_string(c.sync_to) +
                                 ",\"cmds\":[{\"uuid\":\"k;1\",\"device\":\"os1\",\"tag\":\"t1\","
                                 "\"val\":3,\"vt\":1},{\"uuid\":\"s\",\"device\":\"os2\","
                                 "\"tag\":\"x\",\"val\":4,\"vt\":1}]}";
        // The lambda takes body by reference; pending.get() below ends it before body goes out of
        // scope.
        auto pending = std::async(std::launch::async, [&] { return Post("/set", body); });
        auto write = data_.link->TakeWrite();
        ASSERT_NE(write, nullptr);
        EXPECT_NE(write->ticket, 0u);
        // Answered, but the uuid holds ';', which the interface never matches.
        RecordingLink::Answer(std::move(write), 0, "ok");

        // The clock stops short of the limit while a change is notified, and /data must still be
        // answered with it while the set waits.
        clock_.Advance(c.not_yet_ms);
        CDbTag* t1 = data_.Tag("db.os1.g.t1");
        t1->value.kind = kValueInt32;
        // A value different in each case, so an answer left over from the previous case cannot end
        // this wait.
        t1->value.number.i32 = c.sync_to + 1000;
        NotifyChanged(*t1);
        const std::string expected = "\"val\":" + std::to_string(c.sync_to + 1000);
        EXPECT_TRUE(WaitFor([&] {
            return Fetch(Url("/data?device=os1")).body.find(expected) != std::string::npos;
        })) << "sync_to "
            << c.sync_to;
        // 100 ms of real time without a reply shows the request is still held at not_yet_ms.
        EXPECT_EQ(pending.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout)
            << "sync_to " << c.sync_to;

        // Moves the clock exactly to the limit. For {0, 60, 9000, 10000} that is 1000 ms more,
        // after which both commands report rsn -999 and the timeout text.
        clock_.Advance(c.limit_ms - c.not_yet_ms);
        const Reply reply = pending.get();
        EXPECT_EQ(reply.status, 200);
        const rapidjson::Document doc = Json(reply.body);
        const auto& results = doc["data"]["result_list"];
        ASSERT_EQ(results.Size(), 2u) << reply.body;
        for (rapidjson::SizeType i = 0; i < 2; ++i) {
            EXPECT_EQ(results[i]["rsn"].GetInt(), -999);
            EXPECT_STREQ(results[i]["rss"].GetString(), "等待IO设备响应超时");
        }
        EXPECT_STREQ(results[0]["uuid"].GetString(), "k;1");
        // The write to the stopped link was counted as issued.
        EXPECT_STREQ(results[1]["uuid"].GetString(), "s");
    }
}

// A synchronous set waits up to 10 s; Stop must answer it with rsn -9999 at once rather than leave
// it to the clock, which never moves here.
TEST_F(HtServerTest, StopAnswersAWaitingSetAndEnds) {
    StartServer();
    auto pending = std::async(std::launch::async, [&] {
        return Post(
            "/set",
            R"({"sync":1,"sync_to":10,"cmds":[{"device":"os1","tag":"t1","val":1,"vt":1}]})");
    });
    ASSERT_NE(data_.link->TakeWrite(), nullptr);
    channel_.Stop();
    const Reply reply = pending.get();
    // The reply carries the code Stop gives a waiting set.
    EXPECT_NE(reply.body.find("\"rsn\":-9999"), std::string::npos) << reply.body;
    EXPECT_FALSE(channel_.running());
    EXPECT_TRUE(channel_.monitor().Has("服务已停止!", kTrafficLink));
    EXPECT_TRUE(channel_.monitor().Has("服务停止成功.", kTrafficLink));
    // Stop also unbinds the tags: the tag's http pointer is null again.
    EXPECT_EQ(data_.Tag("db.os1.g.t1")->http, nullptr);  // bindings cleared
}

TEST_F(HtServerTest, FailedListenIsRetriedEveryThirtySeconds) {
    // Hold a port so the first listen fails.
    const int holder = socket(AF_INET, SOCK_STREAM, 0);
    // The holder binds port 0 of the loopback and listens, and getsockname tells which port it
    // got. The channel is then started on that port, so its bind fails.
    ASSERT_GE(holder, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(listen(holder, 1), 0);
    socklen_t len = sizeof addr;
    getsockname(holder, reinterpret_cast<sockaddr*>(&addr), &len);
    const int port = ntohs(addr.sin_port);

    // The log says why, once while the reason stays, and again when it listens.
    std::vector<std::string> logged;
    const auto take_log = [&logged] {
        for (const LogRecord& r : GeneralLogQueue().TakeAll()) logged.push_back(r.content);
    };
    // Drains what earlier code logged, so only the lines of this test are compared below.
    take_log();
    logged.clear();
    const std::string where = "127.0.0.1:" + std::to_string(port);

    StartServer(port);
    const std::string failed = "Http服务启动 失败!. Bind=" + where;
    const std::string started = "Http服务启动 成功!. Bind=" + where;
    ASSERT_TRUE(WaitFor([&] { return channel_.monitor().Has(failed, kTrafficLink); }));
    // The first attempt failed at time 0; 30000 ms brings the second attempt, and each attempt
    // adds one monitor row starting "Http服务启动".
    clock_.Advance(30000);
    ASSERT_TRUE(WaitFor([&] { return channel_.monitor().CountOf("Http服务启动") == 2; }));
    take_log();
    // Two failures for the same reason leave exactly one record in the general log.
    EXPECT_EQ(logged, std::vector<std::string>{ServerLogName("HTTP server", channel_.name) +
                                               " cannot listen on " + where +
                                               ": bind: Address already in use; tried again "
                                               "every 30 s."});
    // Frees the port, so the next attempt can succeed.
    close(holder);

    // 29 s after the second attempt no third one has run yet, so the count of start rows stays at
    // 2.
    clock_.Advance(29000);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // several passes
    EXPECT_FALSE(channel_.listening());
    EXPECT_EQ(channel_.monitor().CountOf("Http服务启动"), 2u);

    // The full 30 s since the last attempt have now passed, so the channel listens, serves, and
    // logs that it listens again.
    clock_.Advance(1000);
    ASSERT_TRUE(WaitFor([&] { return channel_.listening(); }));
    EXPECT_TRUE(channel_.monitor().Has(started, kTrafficLink));
    EXPECT_EQ(Fetch(Url("/data?device=os2")).status, 200);
    take_log();
    EXPECT_EQ(logged.back(),
              ServerLogName("HTTP server", channel_.name) + " listens on " + where + " again.");
}

// A read-only channel answers "/set" with 403, a tag outside the write list is refused in the
// result list (403 when nothing was issued); no refused write reaches the link, and every write
// leaves its audit record with the client's address.
TEST_F(HtServerTest, WritesTheChannelsAccessRefusesAre403AndAudited) {
    // Only "os1.g.t1" is in the write list. A synchronous request whose only command targets T2
    // gets 403 with the reason in its result list. The asynchronous form gets 403 too, and
    // Pending() of 0 shows neither reached the link.
    testing::AuditTrail trail;
    channel_.name = "web";
    channel_.access.write_prefixes = "os1.g.t1";
    StartServer();
    const Reply listed = Post("/set", R"({"sync":1,"sync_to":5,"cmds":[
        {"uuid":"a","device":"os1","tag":"T2","val":1,"vt":1}]})");
    EXPECT_EQ(listed.status, 403);
    EXPECT_NE(listed.body.find("tag not in the channel's write list"), std::string::npos)
        << listed.body;
    const Reply async = Post("/set", R"({"cmds":[{"device":"os1","tag":"T2","val":1,"vt":1}]})");
    EXPECT_EQ(async.status, 403);
    EXPECT_EQ(data_.link->Pending(), 0u);

    // The allowed write is synchronous, so this thread answers it through the link while the
    // request waits.
    auto allowed = std::async(std::launch::async, [&] {
        return Post("/set", R"({"sync":1,"sync_to":5,"cmds":[
            {"uuid":"b","device":"os1","tag":"t1","val":2,"vt":1}]})");
    });
    std::unique_ptr<IoWriteRequest> w = data_.link->TakeWrite();
    ASSERT_NE(w, nullptr);
    RecordingLink::Answer(std::move(w), 0, "written");
    EXPECT_EQ(allowed.get().status, 200);

    // Both refused writes of T2 are audited with the channel name and the client's loopback
    // address, and t1's write with its new value and result 0.
    EXPECT_EQ(trail.Count({"\"channel\":\"web\",\"peer\":\"127.0.0.1:", "\"tag\":\"os1.g.T2\"",
                           "\"result\":-4"}),
              2u);
    EXPECT_EQ(trail.Count({"\"tag\":\"os1.g.t1\"", "\"new\":2,\"result\":0"}), 1u);
}

TEST_F(HtServerTest, AReadOnlyChannelRefusesEveryWriteAndAnOutsiderIsNotServed) {
    testing::AuditTrail trail;
    // A read-only channel refuses even a tag nobody excluded. The refusal is audited, and nothing
    // is queued on the link.
    channel_.access.read_only = true;
    channel_.access.allow = "127.0.0.1, ::1";
    StartServer();
    const Reply reply = Post("/set", R"({"cmds":[{"device":"os1","tag":"t1","val":1,"vt":1}]})");
    EXPECT_EQ(reply.status, 403);
    EXPECT_EQ(data_.link->Pending(), 0u);
    EXPECT_EQ(trail.Count({"\"tag\":\"os1.g.t1\"", "\"result\":-3"}), 1u);
    channel_.Stop();

    // The same channel for an address list without the loopback: no answer at all.
    CHTChannel outsider;
    outsider.pflg = kHttpServerMode;
    outsider.listen_address = "127.0.0.1";
    outsider.access.allow = "10.0.0.0/8";
    outsider.Bind(data_.db);
    outsider.Start(ChannelContext{.db = &data_.db, .events = &store_});
    ASSERT_TRUE(WaitFor([&] { return outsider.listening(); }));
    const Reply none =
        Fetch("http://127.0.0.1:" + std::to_string(outsider.listening_port()) + "/data");
    EXPECT_EQ(none.status, 0);
    outsider.Stop();
}

}  // namespace
}  // namespace kestrel::httest
