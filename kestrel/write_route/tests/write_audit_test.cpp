// The audit trail: one record for every write asked for, written where it ends (a refusal at
// IoWrite, an answer when it is delivered), with the requester's origin and the old value, and
// the record's written form.
#include "kestrel/write_route/write_audit.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>

#include "kestrel/project/channel_access.h"
#include "kestrel/tagdb/run_model.h"
#include "kestrel/testing/audit_trail.h"
#include "kestrel/testing/recording_link.h"
#include "kestrel/write_route/io_writer.h"

namespace kestrel {
namespace {

// Keeps each delivered answer, so the test can check that DeliverWriteAnswer still hands the
// request on to its requester after it has been recorded.
struct Sink : IWriteAnswerSink {
    void DeliverWriteAnswer(std::unique_ptr<IoWriteRequest> request) override {
        answers.push_back(std::move(request));
    }
    std::vector<std::unique_ptr<IoWriteRequest>> answers;
};

// Four writes of 8 to dev.grp.t. The first three end at IoWrite and are recorded there at once.
// The fourth is queued and is recorded only when its answer is delivered, so the count goes 3,
// stays 3 while the write is queued, then reaches 4.
TEST(WriteAudit, EveryWriteLeavesOneRecordWhereItEnds) {
    testing::AuditTrail trail;
    CDbDevice device;
    device.name = "dev";
    auto* group = device.AddGroup(device.NewGroup());
    group->name = "grp";
    auto* tag = static_cast<CDbTag*>(group->AddTag(group->NewTag()));
    tag->name = "t";
    tag->flags |= kTagWritable;
    Sink sink;
    // Each ask carries the requester's channel, peer and identity, the value 7 that every record
    // shows as "old", and the channel's access rules; a null access sets no rules.
    auto ask = [](const ChannelAccess* access) {
        return WriteAsk{{"mb", "10.0.0.5:50123", "op"}, Value::Int32(7), access};
    };

    // The read-only channel is refused with -3. The "dev.other." prefix does not cover
    // "dev.grp.t", so that write is refused with -4. With no rules but no link attached, the third
    // fails with -2.
    ChannelAccess read_only;
    read_only.read_only = true;
    ChannelAccess listed;
    listed.write_prefixes = "dev.other.";
    EXPECT_EQ(IoWrite(sink, *tag, Value::Int32(8), IoWritePath::kModbus, 1, ask(&read_only)),
              kIoWriteReadOnly);
    EXPECT_EQ(IoWrite(sink, *tag, Value::Int32(8), IoWritePath::kModbus, 2, ask(&listed)),
              kIoWriteNotInList);
    EXPECT_EQ(IoWrite(sink, *tag, Value::Int32(8), IoWritePath::kModbus, 3, ask(nullptr)),
              kIoWriteLinkStopped);
    EXPECT_EQ(trail.Records().size(), 3u);

    auto queue = std::make_unique<testing::RecordingLink>();
    testing::RecordingLink* link = queue.get();
    device.AttachLink(std::move(queue));
    // "DEV.grp." must now admit "dev.grp.t", so the write-list match has to ignore letter case in
    // the device part.
    listed.write_prefixes = "DEV.grp.";
    ASSERT_EQ(IoWrite(sink, *tag, Value::Int32(8), IoWritePath::kModbus, 4, ask(&listed)),
              kIoWriteQueued);
    EXPECT_EQ(trail.Records().size(), 3u);  // not before its answer
    ASSERT_EQ(link->queued.size(), 1u);
    // The link's answer carries its own result and text, and the fourth record must show both
    // unchanged.
    link->queued[0]->result = -9;
    link->queued[0]->result_text = "80004005";
    DeliverWriteAnswer(std::move(link->queued[0]));
    ASSERT_EQ(sink.answers.size(), 1u);

    const auto records = trail.Records();
    ASSERT_EQ(records.size(), 4u);
    // Every record, whether refused or answered, must hold the same origin, full tag path, old and
    // new values in this order. Only the result and text differ between them.
    const char* origin =
        R"("channel":"mb","peer":"10.0.0.5:50123","identity":"op","tag":"dev.grp.t","old":7,"new":8,)";
    for (const std::string& r : records) EXPECT_NE(r.find(origin), std::string::npos) << r;
    EXPECT_NE(records[0].find(R"("result":-3,"text":"IoWrite failed. channel is read-only."})"),
              std::string::npos);
    EXPECT_NE(records[1].find(
                  R"("result":-4,"text":"IoWrite failed. tag not in the channel's write list."})"),
              std::string::npos);
    EXPECT_NE(records[2].find(R"("result":-2,"text":"IoWrite failed. opc work stopped."})"),
              std::string::npos);
    EXPECT_NE(records[3].find(R"("result":-9,"text":"80004005"})"), std::string::npos);
}

TEST(WriteAudit, RecordTextIsOneJsonLineWithExactValues) {
    const WriteOrigin origin{"h\"1", "::1:8080", "tok\\en"};
    const Value old_value = Value::Float64(0.1);
    const Value new_value = Value::Text("a\nb\x01");
    AuditRecord r;
    r.unix_ms = 1765699200123;  // 2025-12-14T08:00:00.123Z
    r.origin = &origin;
    r.tag = "d.g.t";
    r.old_value = &old_value;
    r.new_value = &new_value;
    r.result = 0;
    EXPECT_EQ(AuditLine(r),
              R"({"time":"2025-12-14T08:00:00.123Z","channel":"h\"1","peer":"::1:8080",)"
              R"("identity":"tok\\en","tag":"d.g.t","old":0.10000000000000001,"new":"a\nb\u0001",)"
              R"("result":0,"text":""})"
              "\n");
    // A default Value prints as null. -9007199254740993 lies past 2^53 and is printed from the
    // integer, so no digit is lost. NaN, which JSON cannot hold as a number, becomes the string
    // "nan".
    const Value none;
    const Value nan = Value::Float64(std::nan(""));
    const Value big = Value::Int64(-9007199254740993);
    r.old_value = &none;
    r.new_value = &big;
    EXPECT_NE(AuditLine(r).find(R"("old":null,"new":-9007199254740993,)"), std::string::npos);
    r.new_value = &nan;
    EXPECT_NE(AuditLine(r).find(R"("new":"nan",)"), std::string::npos);
}

}  // namespace
}  // namespace kestrel
