// The IoWrite route: its two refusals with their log lines, and the command it queues.
#include "kestrel/write_route/io_writer.h"

#include <gtest/gtest.h>

#include "kestrel/channels/modbus/mb_channel.h"
#include "kestrel/channels/modbus/tests/test_support.h"
#include "kestrel/core/log.h"

namespace kestrel::mbtest {
namespace {

// True when some record from source carries exactly text at level 0; callers take all queued
// records after each call, so a match can only come from the call just made.
bool Logged(const std::vector<LogRecord>& records, const char* source, const char* text) {
    for (const LogRecord& r : records)
        if (r.source == source && r.content == text && r.level == 0) return true;
    return false;
}

// Two refusals, each checked with the link state set so that only one condition fails at a time.
TEST(IoWriter, RefusesUnwritableTagsAndStoppedLinksWithoutQueueing) {
    TestDb t;
    CDbTag* tag = t.Add("t", 3, 0);
    t.Build();
    CMBChannel channel;
    // Drains records left by setup so later checks see only what IoWrite logs.
    GeneralLogQueue().TakeAll();

    // The link runs but the tag is not writable, so the -1 refusal is the only reason the write
    // can fail here.
    tag->flags &= ~kTagWritable;
    t.StartLink();
    EXPECT_EQ(IoWrite(channel, *tag, Value::Int32(1), IoWritePath::kModbus), -1);
    EXPECT_TRUE(
        Logged(GeneralLogQueue().TakeAll(), "RMClient", "IoWrite failed. tag write forbidden."));
    EXPECT_TRUE(t.link->writes.empty());

    tag->flags |= kTagWritable;
    // With the tag writable again, a stopped link gives -2. The log source follows the path:
    // RMClient for Modbus, Http for HTTP.
    t.device->SignalStopLink();
    EXPECT_EQ(IoWrite(channel, *tag, Value::Int32(1), IoWritePath::kModbus), -2);
    EXPECT_TRUE(
        Logged(GeneralLogQueue().TakeAll(), "RMClient", "IoWrite failed. opc work stopped."));
    IoWrite(channel, *tag, Value::Int32(1), IoWritePath::kHttp);
    EXPECT_TRUE(Logged(GeneralLogQueue().TakeAll(), "Http", "IoWrite failed. opc work stopped."));
    EXPECT_TRUE(t.link->writes.empty());
}

// Each accepted write becomes one IoWriteRequest on the link, in call order, with the channel as
// its answer sink.
TEST(IoWriter, QueuesOneCommandAnsweredToTheChannel) {
    TestDb t;
    CDbTag* tag = t.Add("t", 3, 0);
    t.Build();
    t.StartLink();
    CMBChannel channel;

    // A Modbus-path write carries ticket 0 when none is given.
    ASSERT_EQ(IoWrite(channel, *tag, Value::Text("中文"), IoWritePath::kModbus), 0);
    // The HTTP path skips the writable check (done earlier) and carries its ticket.
    tag->flags &= ~kTagWritable;
    ASSERT_EQ(IoWrite(channel, *tag, Value::Float64(2.5), IoWritePath::kHttp, 7), 0);
    const uint8_t bytes[] = {1, 2};
    // A block value is held as a span over the caller's bytes; the queued request must still hold
    // the same two bytes when it is checked.
    ASSERT_EQ(IoWrite(channel, *tag, Value::Block(bytes), IoWritePath::kHttp), 0);

    // Three requests in call order: text, float, block.
    ASSERT_EQ(t.link->writes.size(), 3u);
    const IoWriteRequest& m = t.link->writes[0];
    EXPECT_EQ(m.tag, tag);
    EXPECT_EQ(m.value.kind, kValueText);
    EXPECT_EQ(m.value.text, "中文");
    EXPECT_EQ(m.ticket, 0u);
    EXPECT_EQ(m.answer_sink, static_cast<IWriteAnswerSink*>(&channel));

    const IoWriteRequest& h = t.link->writes[1];
    EXPECT_EQ(h.value.kind, kValueFloat64);
    EXPECT_EQ(h.value.number.f64, 2.5);
    EXPECT_EQ(h.ticket, 7u);
    const auto block = t.link->writes[2].value.block();
    EXPECT_EQ(std::vector<uint8_t>(block.begin(), block.end()), (std::vector<uint8_t>{1, 2}));
    // The fake link answered through the sink: the responses wait in the channel.
    std::vector<std::unique_ptr<IoWriteRequest>> responses;
    // Moves the answers the fake link sent back through the channel's sink into responses, one for
    // each queued write.
    channel.TakeWriteResponses(responses);
    EXPECT_EQ(responses.size(), 3u);
}

}  // namespace
}  // namespace kestrel::mbtest
