// Writes: one call per group, asynchronous with completion, the synchronous fallback, results and
// texts, and delivery to the channel or the remote monitor.
#include <mutex>
#include <utility>

#include "kestrel/opc/link/tests/link_fixture.h"
#include "kestrel/write_route/io_write_request.h"

namespace kestrel::testing {
namespace {

// A requester: keeps what the link hands back, from whichever thread.
class FakeRequester : public IWriteAnswerSink {
  public:
    void DeliverWriteAnswer(std::unique_ptr<IoWriteRequest> request) override {
        std::lock_guard lock(mu_);
        results_.push_back(std::move(request));
    }
    std::vector<std::unique_ptr<IoWriteRequest>> Take() {
        std::lock_guard lock(mu_);
        return std::exchange(results_, {});
    }

  private:
    std::mutex mu_;
    std::vector<std::unique_ptr<IoWriteRequest>> results_;
};

class LinkWrites : public LinkFixture {
  protected:
    void SetUp() override {
        LinkFixture::SetUp();
        Group().group_flags = 0;
        // Completions come one simulation step after the write, so a test sees them waiting.
        Sim().DelayWriteCompletions(50);
    }
    // Queues a write of `value` to tag `i` answered to the channel (or to `asker`).
    void Write(size_t i, Value value, FakeRequester* asker = nullptr, size_t group = 0) {
        auto r = std::make_unique<IoWriteRequest>();
        r->tag = &Tag(i, group);
        r->value = std::move(value);
        r->answer_sink = asker != nullptr ? asker : &channel_;
        link_->QueueWrite(std::move(r));
    }
    static Value Double(double v) { return Value::Float64(v); }
    static Value Text(std::string t) { return Value::Text(std::move(t)); }
    // Results by tag name, in delivery order.
    std::vector<std::string> Answers() {
        std::vector<std::string> out;
        for (auto& r : channel_.Take())
            out.push_back(r->tag->name + ":" + std::to_string(r->result) + ":" + r->result_text);
        return out;
    }

    FakeRequester channel_;
    FakeRequester remote_;
};

TEST_F(LinkWrites, OneAsyncCallPerGroupAnsweredByTheCompletion) {
    StartLink();
    Run(500);
    Write(1, Double(12.5));  // VT_R8
    Write(3, Double(12.5));  // VT_I2: 12
    Write(2, Text("1"));     // VT_BSTR
    link_->RunPending();
    EXPECT_EQ(Count("Write Item: Async..."), 1u);
    EXPECT_TRUE(Logged("Async Write Commit!"));
    EXPECT_EQ(link_->writes_awaiting_completion(), 1u);
    EXPECT_TRUE(Answers().empty());
    Run(500);
    EXPECT_EQ(Answers(), (std::vector<std::string>{"Setpoint:0:", "Mode:0:", "Status:0:"}));
    EXPECT_EQ(Sim().Value("Plant.Setpoint").dblVal, 12.5);
    EXPECT_EQ(Sim().Value("Plant.Mode").iVal, 12);
    EXPECT_EQ(Sim().Value("Plant.Status").bstrVal, u"1");
    EXPECT_EQ(Posted(kOpcWriteResults), 1u);

    // A server that completes at once: answered in the same pass of the link's queue.
    Sim().DelayWriteCompletions(0);
    Write(1, Double(13.5));
    link_->RunPending();
    EXPECT_EQ(Answers(), (std::vector<std::string>{"Setpoint:0:"}));
    EXPECT_EQ(link_->writes_awaiting_completion(), 0u);
}

TEST_F(LinkWrites, CompletionErrorsAndRefusedCallsAndMissingItems) {
    Tag(0).item_id.clear();  // never added
    StartLink();
    Run(500);

    Sim().SetItemError("IOPCDataCallback::OnWriteComplete", "Plant.Mode", OPC_E_RANGE);
    Write(1, Double(1));
    Write(3, Double(2));
    Write(0, Double(3));  // no item: answered at once, no call, no notification
    link_->RunPending();
    EXPECT_EQ(Answers(), (std::vector<std::string>{"Counter:-1:invalid opcitem"}));
    EXPECT_EQ(Posted(kOpcWriteResults), 0u);
    Run(500);
    EXPECT_EQ(Answers(), (std::vector<std::string>{"Setpoint:0:", "Mode:-9:C004000B"}));
    Sim().ClearFailures();

    // S_FALSE from the call: every request answered at once; the later completion is discarded.
    Sim().SetItemError("IOPCAsyncIO2::Write", "Plant.Mode", OPC_E_BADRIGHTS);
    Write(1, Double(4));
    Write(3, Double(5));
    link_->RunPending();
    EXPECT_TRUE(Logged("Async Write Error: C0040006 Inf: The item's access rights do not allow"));
    EXPECT_EQ(Answers(), (std::vector<std::string>{"Setpoint:-1:Error", "Mode:-1:Error"}));
    Run(1000);
    EXPECT_TRUE(Answers().empty());
    EXPECT_EQ(link_->writes_awaiting_completion(), 0u);
}

TEST_F(LinkWrites, WithoutAsyncIoTheGroupIsWrittenSynchronously) {
    Sim().Withhold<IOPCAsyncIO2>();
    StartLink();
    Run(500);
    Sim().SetItemError("IOPCSyncIO::Write", "Plant.Mode", OPC_E_BADTYPE);
    Write(1, Double(1.5));
    Write(3, Double(2));
    link_->RunPending();
    EXPECT_TRUE(Logged("Write Item: Sync..."));
    EXPECT_TRUE(Logged("Sync Write Error: C0040004. Inf: The server cannot convert"));
    EXPECT_EQ(Answers(), (std::vector<std::string>{"Setpoint:0:", "Mode:-9:C0040004"}));
    EXPECT_EQ(Sim().Value("Plant.Setpoint").dblVal, 1.5);

    Sim().FailCall("IOPCSyncIO::Write", E_FAIL);
    Write(1, Double(3));
    link_->RunPending();
    EXPECT_TRUE(Logged("Sync Write Error: -2147467259"));
    EXPECT_EQ(Answers(), (std::vector<std::string>{"Setpoint:-1:Error"}));
    EXPECT_EQ(Posted(kOpcWriteResults), 2u);
}

TEST_F(LinkWrites, TwoGroupsTwoCallsRemoteMonitorAnswersAndUnfinishedBatchesAtTheEnd) {
    auto* second = static_cast<CDbGroup*>(device_->AddGroup(std::make_unique<CDbGroup>()));
    second->name = "G2";
    second->group_flags = 0;
    auto* tag = static_cast<CDbTag*>(second->AddTag(std::make_unique<CDbTag>()));
    tag->name = "Mode2";
    tag->item_id = "Plant.Mode";
    StartLink();
    Run(500);
    Write(1, Double(8), &remote_);
    Write(0, Double(9), &channel_, 1);
    link_->RunPending();
    EXPECT_EQ(Count("Write Item: Async..."), 2u);
    EXPECT_EQ(link_->writes_awaiting_completion(), 2u);
    Run(500);
    const auto remote = remote_.Take();
    ASSERT_EQ(remote.size(), 1u);
    EXPECT_EQ(remote[0]->tag, &Tag(1));
    EXPECT_EQ(Answers(), (std::vector<std::string>{"Mode2:0:"}));
}

// A batch whose completion never comes (the server lost it, or the connection) is answered as
// failed when the connection ends, and when too many wait: every requester gets an answer.
TEST_F(LinkWrites, BatchesWithoutCompletionAreAnsweredAtTheDisconnectAndBeyondTheBound) {
    StartLink();
    Run(500);
    Sim().DropWriteCompletions(true);
    Write(1, Double(10));
    Run(1000);
    EXPECT_EQ(link_->writes_awaiting_completion(), 1u);
    EXPECT_TRUE(Answers().empty());
    Sim().RequestShutdown(u"maintenance");
    Run(500);
    EXPECT_FALSE(link_->connected());
    EXPECT_EQ(link_->writes_awaiting_completion(), 0u);
    EXPECT_EQ(Answers(), (std::vector<std::string>{"Setpoint:-1:Error"}));

    Run(31000);
    ASSERT_TRUE(link_->groups_created());
    for (size_t i = 0; i <= kMaxWritesAwaiting; ++i) {
        Write(3, Double(static_cast<double>(i % 100)));
        link_->RunPending();
    }
    EXPECT_EQ(link_->writes_awaiting_completion(), kMaxWritesAwaiting);
    EXPECT_EQ(Answers(), (std::vector<std::string>{"Mode:-1:Error"}));

    link_->EndManual();
    EXPECT_EQ(Answers().size(), kMaxWritesAwaiting);
}

}  // namespace
}  // namespace kestrel::testing
