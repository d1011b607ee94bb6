// Each write is counted once, by result, for the tag's device and for the channel that asked.
#include <gtest/gtest.h>

#include <memory>

#include "kestrel/core/metrics.h"
#include "kestrel/tagdb/run_model.h"
#include "kestrel/testing/recording_link.h"
#include "kestrel/write_route/io_write_request.h"
#include "kestrel/write_route/io_writer.h"

namespace kestrel {
namespace {

// Answers are dropped; only the counts made on the way matter here.
struct Sink : IWriteAnswerSink {
    void DeliverWriteAnswer(std::unique_ptr<IoWriteRequest>) override {}
};

// Reads one outcome's counter by indexing by_outcome with the enum's numeric value.
uint64_t Of(const WriteCounts& counts, WriteOutcome outcome) {
    return counts.by_outcome[static_cast<size_t>(outcome)].load();
}

TEST(WriteTally, RefusedFailedAndAnsweredWritesCountForDeviceAndChannel) {
    CDbDevice device;
    device.metrics = std::make_shared<DeviceMetrics>();
    auto* group = device.AddGroup(device.NewGroup());
    auto* tag = static_cast<CDbTag*>(group->AddTag(group->NewTag()));
    Sink sink;
    // TallyWrite finds the channel by looking up the requester, which is the sink's address, in
    // the process-wide Metrics registry. The unbind at the end keeps that registry from holding a
    // pointer to this stack object.
    auto channel = std::make_shared<ChannelMetrics>("modbus");
    Metrics().BindRequester(static_cast<IWriteAnswerSink*>(&sink), channel);

    tag->flags &= ~kTagWritable;
    IoWrite(sink, *tag, Value::Int32(1), IoWritePath::kModbus);  // refused: not writable
    tag->flags |= kTagWritable;
    IoWrite(sink, *tag, Value::Int32(1), IoWritePath::kModbus);  // failed: no running link
    auto queue = std::make_unique<testing::RecordingLink>();
    testing::RecordingLink* link = queue.get();
    device.AttachLink(std::move(queue));
    IoWrite(sink, *tag, Value::Int32(1), IoWritePath::kModbus);
    IoWrite(sink, *tag, Value::Int32(2), IoWritePath::kModbus);
    ASSERT_EQ(link->queued.size(), 2u);
    // Queued is not yet a result: the link's answer is.
    EXPECT_EQ(Of(channel->writes, WriteOutcome::kOk), 0u);
    // The first answer keeps result 0 and counts as kOk. The second is set to -1 and counts as
    // kFailed, which with the earlier no-link failure makes 2.
    link->queued[1]->result = -1;
    DeliverWriteAnswer(std::move(link->queued[0]));
    DeliverWriteAnswer(std::move(link->queued[1]));

    // The device's counts and the channel's counts must agree: 1 refused, 2 failed, 1 ok. A queued
    // write therefore counts only once, when its answer comes.
    for (const WriteCounts* counts : {&device.metrics->writes, &channel->writes}) {
        EXPECT_EQ(Of(*counts, WriteOutcome::kRefused), 1u);
        EXPECT_EQ(Of(*counts, WriteOutcome::kFailed), 2u);
        EXPECT_EQ(Of(*counts, WriteOutcome::kOk), 1u);
    }
    Metrics().UnbindRequester(static_cast<IWriteAnswerSink*>(&sink));
}

}  // namespace
}  // namespace kestrel
