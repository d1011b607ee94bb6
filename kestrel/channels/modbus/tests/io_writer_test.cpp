// The IoWrite route: its two refusals with their log lines, and the request it queues.
#include "kestrel/write_route/io_writer.h"

#include <gtest/gtest.h>

#include "kestrel/channels/modbus/mb_channel.h"
#include "kestrel/channels/modbus/tests/test_support.h"
#include "kestrel/core/log.h"

namespace kestrel::mbtest {
namespace {

bool Logged(const std::vector<LogRecord>& records, const char* source, const char* text) {
    for (const LogRecord& r : records)
        if (r.source == source && r.content == text && r.level == 0) return true;
    return false;
}

TEST(IoWriter, RefusesUnwritableTagsAndStoppedLinksWithoutQueueing) {
    TestDb t;
    CDbTag* tag = t.Add("t", 3, 0);
    t.Build();
    CMBChannel channel;
    GeneralLogQueue().TakeAll();

    tag->flags &= ~kTagWritable;
    t.StartLink();
    EXPECT_EQ(IoWrite(channel, *tag, IoWriteValue::Int32(1), IoWritePath::kModbus), -1);
    EXPECT_TRUE(
        Logged(GeneralLogQueue().TakeAll(), "RMClient", "IoWrite failed. tag write forbidden."));
    EXPECT_TRUE(t.link->writes.empty());

    tag->flags |= kTagWritable;
    t.device->SignalStopLink();
    EXPECT_EQ(IoWrite(channel, *tag, IoWriteValue::Int32(1), IoWritePath::kModbus), -2);
    EXPECT_TRUE(
        Logged(GeneralLogQueue().TakeAll(), "RMClient", "IoWrite failed. opc work stopped."));
    IoWrite(channel, *tag, IoWriteValue::Int32(1), IoWritePath::kHttp);
    EXPECT_TRUE(Logged(GeneralLogQueue().TakeAll(), "Http", "IoWrite failed. opc work stopped."));
    EXPECT_TRUE(t.link->writes.empty());
}

TEST(IoWriter, QueuesOneRequestWithOneRouterBackToTheChannel) {
    TestDb t;
    CDbTag* tag = t.Add("t", 3, 0);
    t.Build();
    t.StartLink();
    CMBChannel channel;
    const int unit = 0;

    IoWriteValue text;
    text.kind = kValueText;
    text.text = "中文";
    ASSERT_EQ(IoWrite(channel, *tag, std::move(text), IoWritePath::kModbus, &unit), 0);
    // The HTTP path skips the writable check (done earlier) and carries its correlation key.
    tag->flags &= ~kTagWritable;
    IoWriteValue http = IoWriteValue::Double(2.5);
    http.correlation_key = "b1;u1";
    http.answer_wanted = 1;
    ASSERT_EQ(IoWrite(channel, *tag, std::move(http), IoWritePath::kHttp), 0);
    IoWriteValue block;
    block.kind = kValueBytes;
    block.block = {1, 2};
    ASSERT_EQ(IoWrite(channel, *tag, std::move(block), IoWritePath::kHttp), 0);

    ASSERT_EQ(t.link->writes.size(), 3u);
    const IoWriteRequest& m = t.link->writes[0];
    EXPECT_EQ(m.word_a, 1);
    EXPECT_EQ(m.word_b, 0);
    EXPECT_EQ(m.field1, -1);
    EXPECT_EQ(m.tag, tag);
    EXPECT_EQ(m.value_kind, kValueText);
    EXPECT_EQ(m.text_value, "中文");
    ASSERT_EQ(m.routers.size(), 1u);
    EXPECT_EQ(m.routers[0].label, "");
    EXPECT_EQ(m.routers[0].flags, 0);
    EXPECT_EQ(m.routers[0].number1, 0);
    EXPECT_EQ(m.routers[0].kind, kRouterModbus);
    EXPECT_EQ(m.routers[0].unit, reinterpret_cast<int64_t>(&unit));
    EXPECT_EQ(m.answer_sink, static_cast<IWriteAnswerSink*>(&channel));

    const IoWriteRequest& h = t.link->writes[1];
    EXPECT_EQ(h.value_kind, kValueFloat64);
    EXPECT_EQ(h.Double(), 2.5);
    EXPECT_EQ(h.correlation_key, "b1;u1");
    EXPECT_EQ(h.answer_wanted, 1);
    EXPECT_EQ(h.routers[0].kind, kRouterHttp);
    EXPECT_EQ(h.routers[0].unit, 0);
    EXPECT_EQ(t.link->writes[2].block, (std::vector<uint8_t>{1, 2}));
    // The fake link answered through the router: the responses wait in the channel.
    std::vector<std::unique_ptr<IoWriteRequest>> responses;
    channel.TakeWriteResponses(responses);
    EXPECT_EQ(responses.size(), 3u);
}

}  // namespace
}  // namespace kestrel::mbtest
