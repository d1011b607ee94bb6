// Alarms and events: records, automatic acknowledgement, the 4096 bound and the hand-over.
#include "kestrel/opc/link/tests/link_fixture.h"

namespace kestrel::testing {
namespace {

// The fixture subscribes itself to the event store, so each distributed batch is appended to
// lists.
class LinkEvents : public LinkFixture, public IEventSubscriber {
  protected:
    void SetUp() override {
        LinkFixture::SetUp();
        // Group flags of 0 switch general interrogation off.
        Group().group_flags = 0;
        events_.Subscribe(this);
    }
    void OnEventBatch(const EventBatch& batch) override { lists.push_back(batch); }
    std::vector<EventBatch> lists;
};

TEST_F(LinkEvents, AckOnlyWhenRequiredAndDaProgIdReported) {
    StartLink();
    Run(500);
    EXPECT_TRUE(Logged("Kestrel.Sim.1|AE Server Support."));
    EXPECT_TRUE(Logged("Kestrel.Sim.1|AE Connect Point support."));
    Sim().RaiseEvents(0, 1);  // a condition that needs acknowledgement
    Sim().RaiseEvents(1, 1);  // a simple event
    Run(500);
    // Both callbacks ran before the link took its list: one list of two records.
    EXPECT_EQ(Posted(kOpcEvents), 1u);
    // DistributeEvents returns the number of batches it handed out, one in this case.
    EXPECT_EQ(events_.DistributeEvents(), 1u);
    ASSERT_EQ(lists.size(), 1u);
    ASSERT_EQ(lists[0]->size(), 2u);
    const COPCEventRecord& alarm = lists[0]->at(0);
    EXPECT_TRUE(alarm.ack_required);
    EXPECT_EQ(alarm.device, "Dev");
    // rfind with position 0 checks that the JSON starts with the unit, progid and list prefix.
    EXPECT_EQ(alarm.json.rfind("{\"unit\":\"Dev\",\"progid\":\"Kestrel.Sim.1\",\"elst\":[{", 0), 0u)
        << alarm.json;
    EXPECT_NE(alarm.json.find("\"ack_required\":true"), std::string::npos);
    EXPECT_FALSE(lists[0]->at(1).ack_required);

    // Only the condition that needs acknowledgement is acknowledged, and its cookie and condition
    // name come from the record.
    const auto acks = Sim().Acks();
    ASSERT_EQ(acks.size(), 1u);
    EXPECT_EQ(acks[0].acknowledger, u"Kestrel");
    EXPECT_EQ(acks[0].comment, u"Auto ack.");
    EXPECT_EQ(acks[0].cookie, alarm.cookie);
    EXPECT_EQ(acks[0].condition, u"HighTemperature");
    EXPECT_TRUE(Logged("Ack Condition OK(0). Cookie:" + std::to_string(alarm.cookie)));
    EXPECT_TRUE(Logged("Kestrel.Sim.1|Recv:0/1 AckRequire:1 Cookie:"));
}

TEST_F(LinkEvents, FiveThousandEventsInOneCallbackLeaveTheNewest4096) {
    StartLink();
    Run(500);
    Sim().RaiseEvents(1, 5000);
    Run(500);
    EXPECT_EQ(events_.DistributeEvents(), 1u);
    ASSERT_EQ(lists.size(), 1u);
    ASSERT_EQ(lists[0]->size(), kMaxLinkEvents);
    // The cookies span 4095, so the newest 4096 of the 5000 events are kept and the oldest 904 are
    // dropped.
    EXPECT_EQ(lists[0]->back().cookie - lists[0]->front().cookie, kMaxLinkEvents - 1);
    EXPECT_TRUE(Logged("Recv:4999/5000"));
    // Nothing is left waiting after the bounded list was taken.
    EXPECT_EQ(link_->events_waiting(), 0u);
}

TEST_F(LinkEvents, IndependentAeServerReportsItsProgIdAndAFailedAckIsDeliveredAnyway) {
    // With no DA prog id and an AE prog id set, the link uses a separate AE server.
    device_->da_progid.clear();
    device_->ae_progid = "Kestrel.SimAE.1";
    StartLink();
    Run(500);
    EXPECT_TRUE(link_->independent_ae());
    EXPECT_TRUE(Logged("Kestrel.SimAE.1|Independent AE Server support"));
    Sim().FailCall("IOPCEventServer::AckCondition", E_FAIL);
    Sim().RaiseEvents(0, 1);
    Run(500);
    EXPECT_TRUE(Logged("Kestrel.SimAE.1|Add Condition Failed. RESULT:80004005 Unspecified error"));
    EXPECT_TRUE(Logged("Kestrel.SimAE.1|Add Condition Failed. RESULT:0 The operation completed"));
    // E_FAIL is logged as the signed decimal -2147467259, still under the "OK" text.
    EXPECT_TRUE(Logged("Ack Condition OK(-2147467259)."));
    // The event is distributed even though its acknowledgement failed.
    events_.DistributeEvents();
    ASSERT_EQ(lists.size(), 1u);
    EXPECT_EQ(lists[0]->at(0).progid, "Kestrel.SimAE.1");
    EXPECT_NE(lists[0]->at(0).json.find("\"progid\":\"Kestrel.SimAE.1\""), std::string::npos);

    // A failed status poll of an independent AE server reopens it; the link stays connected.
    Sim().ClearFailures();
    Sim().FailCall("IOPCEventServer::GetStatus", E_FAIL, 1);
    ForgetLogs();
    // 10 s of ticks covers a status poll of the AE server.
    Run(10000);
    EXPECT_TRUE(Logged("Dev|AEServer Reopen..."));
    EXPECT_TRUE(Logged("Dev|AEServer Reconnect Success."));
    EXPECT_TRUE(link_->connected());
    Sim().RaiseEvents(1, 1);
    Run(500);
    // Events still reach subscribers after the AE server was reopened.
    EXPECT_EQ(events_.DistributeEvents(), 1u);
}

}  // namespace
}  // namespace kestrel::testing
