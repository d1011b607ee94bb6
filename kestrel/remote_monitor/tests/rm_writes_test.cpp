// The remote monitor's table of its clients' writes: the write command carries only the value
// and a ticket; the record the client sent comes back byte for byte, with the result filled in,
// to the session that asked.
#include "kestrel/remote_monitor/rm_writes.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "common/text_codec.h"
#include "kestrel/tagdb/run_model.h"
#include "kestrel/testing/recording_link.h"
#include "kestrel/write_route/io_writer.h"

namespace kestrel {
namespace {

using Queue = testing::RecordingLink;

std::vector<uint8_t> Bytes(const RMWriteRecord& record) {
    CFSArchive out(256, 4096, CFSArchive::StringLength::k32);
    EncodeRMWriteRecord(record, out);
    return std::vector<uint8_t>(out.Data(), out.Data() + out.Size());
}

struct Fixture {
    Fixture() {
        auto* group = device.AddGroup(device.NewGroup());
        tag = static_cast<CDbTag*>(group->AddTag(group->NewTag()));
        tag->flags |= kTagWritable;
        auto q = std::make_unique<Queue>();
        link = q.get();
        device.AttachLink(std::move(q));
    }
    CDbDevice device;
    CDbTag* tag = nullptr;
    Queue* link = nullptr;
};

TEST(RMWrites, TheClientsRecordGoesBackAsItCameWithTheResult) {
    Fixture f;
    CRMWrites writes;
    RMWriteRecord sent;
    IoRouter router;
    router.label = "rm";
    router.kind = kRouterModbus;  // a client's claim; the answer names the remote monitor
    router.unit = 0x12345678;
    router.target = 4;
    sent.routers.push_back(router);
    sent.field1 = 7;
    sent.word3 = 0xBEEF;
    sent.correlation_key = "corr";
    sent.value_kind = kValueText;
    sent.text_value = "\xCE\xC2\xB6\xC8 x";  // GBK
    sent.number.i64 = -1;                    // carried as it came

    ASSERT_EQ(writes.Issue(5, *f.tag, sent), 0);
    ASSERT_EQ(f.link->queued.size(), 1u);
    std::unique_ptr<IoWriteRequest> command = std::move(f.link->queued[0]);
    EXPECT_EQ(command->value.kind, kValueText);
    EXPECT_EQ(command->value.text, "温度 x");
    EXPECT_EQ(writes.pending(), 1u);
    command->result = -9;
    command->result_text = "写失败";
    writes.DeliverWriteAnswer(std::move(command));
    ASSERT_TRUE(writes.HasAnswers());

    RMWriteRecord expected = sent;
    expected.routers[0].kind = kRouterRemoteMonitor;
    expected.result = -9;
    expected.result_text = ToGbk("写失败");
    int answered = 0;
    writes.TakeAnswers([&](int32_t session, const RMWriteRecord& record) {
        ++answered;
        EXPECT_EQ(session, 5);
        EXPECT_EQ(Bytes(record), Bytes(expected));
    });
    EXPECT_EQ(answered, 1);
    EXPECT_FALSE(writes.HasAnswers());
    EXPECT_EQ(writes.pending(), 0u);
}

TEST(RMWrites, RefusedWritesAreNotKeptAndTheTableIsBounded) {
    Fixture f;
    CRMWrites writes;
    RMWriteRecord record;
    record.routers.emplace_back();
    record.SetValue(Value::Int32(3));
    EXPECT_EQ(writes.Issue(1, *f.tag, RMWriteRecord{}), kIoWriteForbidden);  // no router
    f.tag->flags &= ~kTagWritable;
    EXPECT_EQ(writes.Issue(1, *f.tag, record), kIoWriteForbidden);
    EXPECT_EQ(writes.pending(), 0u);
    f.tag->flags |= kTagWritable;

    // A link that never answers cannot make the table grow without end: the oldest go.
    for (size_t i = 0; i <= CRMWrites::kMaxPending; ++i)
        ASSERT_EQ(writes.Issue(1, *f.tag, record), 0);
    EXPECT_EQ(writes.pending(), CRMWrites::kMaxPending);
    writes.DeliverWriteAnswer(std::move(f.link->queued.front()));
    writes.DeliverWriteAnswer(std::move(f.link->queued.back()));
    int answered = 0;
    writes.TakeAnswers([&](int32_t, const RMWriteRecord& r) {
        ++answered;
        EXPECT_EQ(r.ToValue().number.i32, 3);
    });
    EXPECT_EQ(answered, 1);
    EXPECT_EQ(writes.pending(), CRMWrites::kMaxPending - 1);
}

}  // namespace
}  // namespace kestrel
