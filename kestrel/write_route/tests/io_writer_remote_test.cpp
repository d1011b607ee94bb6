// The remote monitor path of IoWrite: the same checks as the Modbus path, and a queued request
// that always carries router kind 0 and its session number.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "kestrel/tagdb/run_model.h"
#include "kestrel/write_route/io_write_request.h"
#include "kestrel/write_route/io_writer.h"

namespace kestrel {
namespace {

struct Queue : IDeviceLink, IWriteQueue {
    void SignalStop() override {}
    bool WaitStopped(int) override { return true; }
    IWriteQueue* write_queue() override { return this; }
    void QueueWrite(std::unique_ptr<IoWriteRequest> request) override {
        queued.push_back(std::move(request));
    }
    std::vector<std::unique_ptr<IoWriteRequest>> queued;
};

struct Sink : IWriteAnswerSink {
    void DeliverWriteAnswer(std::unique_ptr<IoWriteRequest>) override {}
};

std::unique_ptr<IoWriteRequest> ClientRequest(int64_t kind) {
    auto r = std::make_unique<IoWriteRequest>();
    IoRouter router;
    router.kind = kind;
    router.target = 3;  // the server handle
    r->routers.push_back(router);
    r->SetDouble(1.5);
    return r;
}

TEST(IoWriteRemote, ChecksTheTagAndQueuesWithRouterKindZero) {
    CDbDevice device;
    auto* group = device.AddGroup(device.NewGroup());
    auto* tag = static_cast<CDbTag*>(group->AddTag(group->NewTag()));
    Sink sink;

    tag->flags &= ~kTagWritable;
    EXPECT_EQ(IoWriteRemote(sink, *tag, ClientRequest(0), 5), kIoWriteForbidden);
    tag->flags |= kTagWritable;
    EXPECT_EQ(IoWriteRemote(sink, *tag, ClientRequest(0), 5), kIoWriteLinkStopped);

    auto queue = std::make_unique<Queue>();
    Queue* link = queue.get();
    device.AttachLink(std::move(queue));
    // A client may write any kind; a channel's kind (1, 2) must not route the answer.
    for (int64_t kind : {int64_t{0}, kRouterModbus, kRouterHttp, int64_t{77}})
        EXPECT_EQ(IoWriteRemote(sink, *tag, ClientRequest(kind), 5), kIoWriteQueued);
    ASSERT_EQ(link->queued.size(), 4u);
    for (const auto& r : link->queued) {
        EXPECT_EQ(r->routers.front().kind, kRouterRemoteMonitor);
        EXPECT_EQ(r->routers.front().target, 3);
        EXPECT_EQ(r->answer_sink, &sink);
        EXPECT_EQ(r->tag, tag);
        EXPECT_EQ(r->originator, 5);
        EXPECT_EQ(r->Double(), 1.5);
    }
}

}  // namespace
}  // namespace kestrel
