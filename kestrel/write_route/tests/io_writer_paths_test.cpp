// The paths of IoWrite: which check the writable flag, and a queued command that carries the
// tag, the value, the requester's sink and the requester's ticket, nothing else.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "kestrel/tagdb/run_model.h"
#include "kestrel/testing/recording_link.h"
#include "kestrel/write_route/io_write_request.h"
#include "kestrel/write_route/io_writer.h"

namespace kestrel {
namespace {

using Queue = testing::RecordingLink;

// Takes answers and drops them; here it only supplies an address to compare with answer_sink.
struct Sink : IWriteAnswerSink {
    void DeliverWriteAnswer(std::unique_ptr<IoWriteRequest>) override {}
};

// For each path, a fresh device with one group and one tag is tried as unwritable, then as
// writable without a link, then with a recording link attached.
TEST(IoWrite, EachPathChecksTheTagAndQueuesTheCommandWithItsTicket) {
    const struct {
        IoWritePath path;
        bool checks_writable;
    } paths[] = {
        {IoWritePath::kModbus, true},
        {IoWritePath::kRemoteMonitor, true},
        {IoWritePath::kHttp, false},  // the channel checked before
    };
    for (const auto& p : paths) {
        CDbDevice device;
        auto* group = device.AddGroup(device.NewGroup());
        auto* tag = static_cast<CDbTag*>(group->AddTag(group->NewTag()));
        Sink sink;

        tag->flags &= ~kTagWritable;
        // HTTP does not check the flag, so it goes on to the device and finds no link.
        EXPECT_EQ(IoWrite(sink, *tag, Value::Float64(1.5), p.path, 9),
                  p.checks_writable ? kIoWriteForbidden : kIoWriteLinkStopped);
        tag->flags |= kTagWritable;
        EXPECT_EQ(IoWrite(sink, *tag, Value::Float64(1.5), p.path, 9), kIoWriteLinkStopped);

        auto queue = std::make_unique<Queue>();
        Queue* link = queue.get();
        // The device takes ownership of the queue, and `link` keeps a pointer for reading what was
        // queued.
        device.AttachLink(std::move(queue));
        EXPECT_EQ(IoWrite(sink, *tag, Value::Float64(1.5), p.path, 9), kIoWriteQueued);
        EXPECT_EQ(IoWrite(sink, *tag, Value::Text("on"), p.path, 10), kIoWriteQueued);
        // Both writes are recorded in order, each with its own ticket and value.
        ASSERT_EQ(link->queued.size(), 2u);
        const IoWriteRequest& real = *link->queued[0];
        EXPECT_EQ(real.tag, tag);
        EXPECT_EQ(real.answer_sink, &sink);
        EXPECT_EQ(real.ticket, 9u);
        EXPECT_EQ(real.value.kind, kValueFloat64);
        EXPECT_EQ(real.value.number.f64, 1.5);
        // Still 0, because IoWrite sets the result only on a refusal.
        EXPECT_EQ(real.result, 0);
        EXPECT_EQ(link->queued[1]->ticket, 10u);
        EXPECT_EQ(link->queued[1]->value.text, "on");
    }
}

}  // namespace
}  // namespace kestrel
