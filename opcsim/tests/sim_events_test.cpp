// Alarms and events: subscriptions from the DA object and from the AE class, bulk callbacks,
// periodic alarms and acknowledgement.
#include "opcsim/tests/sim_fixture.h"

namespace opcsim::testing {
namespace {

// Adds an event subscription and a recording sink on top of the plant fixture.
class SimEventsTest : public SimFixture {
  protected:
    // Subscribes a recording sink through `server`.
    void Subscribe(const ComPtr<IOPCEventServer>& server) {
        DWORD buffer = 0, size = 0;
        // The subscription is created active. 5 is the client subscription handle that the events
        // later carry.
        ASSERT_EQ(server->CreateEventSubscription(TRUE, 0, 0, 5, IOPCEventSubscriptionMgt::iid,
                                                  subscription_.PutVoid(), &buffer, &size),
                  S_OK);
        sink_ = MakeCom<RecordingEventSink>();
        ASSERT_NE(AdviseOn<IOPCEventSink>(subscription_, sink_.As<IUnknown>().Get()), 0u);
    }
    void TearDown() override {
        // Both pointers are released before the base TearDown so its leak count can match the
        // baseline.
        subscription_ = nullptr;
        sink_ = nullptr;
        SimFixture::TearDown();
    }

    ComPtr<IOPCEventSubscriptionMgt> subscription_;
    ComPtr<RecordingEventSink> sink_;
};

TEST_F(SimEventsTest, ManyEventsArriveInOneCallback) {
    ASSERT_TRUE(SUCCEEDED(Connect()));
    Subscribe(server_.As<IOPCEventServer>());
    control().RaiseEvents(0, 5000);
    // All 5000 events must arrive in a single OnEvent call.
    ASSERT_EQ(sink_->calls.size(), 1u);
    ASSERT_EQ(sink_->calls[0].size(), 5000u);
    EXPECT_EQ(sink_->subscription, 5u);
    const ONEVENTSTRUCT& e = sink_->calls[0][4999];
    EXPECT_EQ(e.szSource, u"Plant.Boiler");
    EXPECT_EQ(e.szConditionName, u"HighTemperature");
    EXPECT_EQ(e.dwEventType, OPC_CONDITION_EVENT);
    EXPECT_EQ(e.dwSeverity, 700u);
    EXPECT_TRUE(e.bAckRequired);
    EXPECT_FALSE(e.ftActiveTime.IsZero());
    // Each event carries its own cookie.
    EXPECT_NE(e.dwCookie, sink_->calls[0][0].dwCookie);
}

TEST_F(SimEventsTest, AcknowledgementIsCheckedAndRecorded) {
    CLSID clsid;
    // Here the AE-only class is created by ProgID instead of through the DA object.
    ASSERT_EQ(CLSIDFromProgID(u"Kestrel.SimAE.1", &clsid), S_OK);
    ComPtr<IOPCEventServer> ae;
    ASSERT_EQ(CoCreateInstance(clsid, nullptr, CLSCTX_SERVER, IOPCEventServer::iid, ae.PutVoid()),
              S_OK);
    OPCEVENTSERVERSTATUS status;
    ASSERT_EQ(ae->GetStatus(&status), S_OK);
    EXPECT_EQ(status.dwServerState, OPCAE_STATUS_RUNNING);
    Subscribe(ae);
    control().RaiseEvents(0, 1);
    ASSERT_EQ(sink_->calls.size(), 1u);
    const ONEVENTSTRUCT e = sink_->calls[0][0];

    // Returns the master result together with the first per-item error, or S_OK when no per-item
    // error was returned.
    auto ack = [&](FILETIME active) {
        std::vector<HRESULT> errors;
        const HRESULT hr = ae->AckCondition(1, u"Kestrel", u"Auto ack.", &e.szSource,
                                            &e.szConditionName, &active, &e.dwCookie, &errors);
        return std::make_pair(hr, errors.empty() ? S_OK : errors[0]);
    };
    // An active time one tick off is refused per item, so the master result is S_FALSE.
    EXPECT_EQ(ack(FILETIME{e.ftActiveTime.ticks + 1}), std::make_pair(S_FALSE, OPC_E_INVALIDTIME));
    EXPECT_EQ(ack(e.ftActiveTime), std::make_pair(S_OK, S_OK));
    // A repeated acknowledgement is reported as already acknowledged, not as an error.
    EXPECT_EQ(ack(e.ftActiveTime), std::make_pair(S_FALSE, OPC_S_ALREADYACKED));
    const auto acks = control().Acks();
    // The control records all three attempts, the refused ones included, in call order.
    ASSERT_EQ(acks.size(), 3u);
    EXPECT_EQ(acks[1].acknowledger, u"Kestrel");
    EXPECT_EQ(acks[1].comment, u"Auto ack.");
    EXPECT_EQ(acks[1].cookie, e.dwCookie);

    // From here on AckCondition fails as a whole with the injected code.
    control().FailCall("IOPCEventServer::AckCondition", E_FAIL);
    EXPECT_EQ(ack(e.ftActiveTime).first, E_FAIL);
}

TEST_F(SimEventsTest, PeriodicSimpleEventsFollowSimulationTimeUnlessInactive) {
    ASSERT_TRUE(SUCCEEDED(Connect()));
    Subscribe(server_.As<IOPCEventServer>());
    // With the 10 s period, 25 s of simulated time covers the firings at 10 s and 20 s, giving two
    // callbacks.
    control().Advance(25000);  // the simple alarm fires every 10 s
    ASSERT_EQ(sink_->calls.size(), 2u);
    const ONEVENTSTRUCT& e = sink_->calls[0][0];
    EXPECT_EQ(e.dwEventType, OPC_SIMPLE_EVENT);
    EXPECT_EQ(e.szMessage, u"started");
    EXPECT_FALSE(e.bAckRequired);
    EXPECT_TRUE(e.ftActiveTime.IsZero());

    const BOOL inactive = FALSE;
    DWORD buffer = 0, size = 0;
    // Deactivating the subscription stops delivery, so the next 20 s add no callbacks.
    ASSERT_EQ(subscription_->SetState(&inactive, nullptr, nullptr, 5, &buffer, &size), S_OK);
    control().Advance(20000);
    EXPECT_EQ(sink_->calls.size(), 2u);
}

}  // namespace
}  // namespace opcsim::testing
