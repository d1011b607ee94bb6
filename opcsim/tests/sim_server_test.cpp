// The server object: creation, status, restart, shutdown, offered interfaces, injected failures
// and hangs, apartment delivery and browsing.
#include <future>

#include "kestrel/opc/work_queue.h"
#include "opcsim/tests/sim_fixture.h"

namespace opcsim::testing {
namespace {

class SimServerTest : public SimFixture {};

// Connect asks for eight interfaces; the two answered E_NOINTERFACE turn the whole request into
// CO_S_NOTALLINTERFACES instead of a failure.
TEST_F(SimServerTest, AnswersTheLinkRequestsAndReportsItsStatus) {
    std::vector<HRESULT> results;
    ASSERT_EQ(Connect(&results), CO_S_NOTALLINTERFACES);
    EXPECT_EQ(results, (std::vector<HRESULT>{S_OK, S_OK, S_OK, S_OK, S_OK, E_NOINTERFACE,
                                             E_NOINTERFACE, S_OK}));

    OPCSERVERSTATUS status;
    ASSERT_EQ(server_->GetStatus(&status), S_OK);
    EXPECT_EQ(status.dwServerState, OPC_STATUS_RUNNING);
    EXPECT_EQ(status.ftStartTime, control().StartTime());
    EXPECT_EQ(status.szVendorInfo, u"Test plant");
    // Current time follows the simulated clock: 1500 ms of Advance shows up as exactly 1500 ms
    // between start and current time.
    control().Advance(1500);
    ASSERT_EQ(server_->GetStatus(&status), S_OK);
    EXPECT_EQ(FileTimeToUnixMs(status.ftCurrentTime) - FileTimeToUnixMs(status.ftStartTime), 1500);
}

TEST_F(SimServerTest, RestartGivesANewStartTime) {
    ASSERT_TRUE(SUCCEEDED(Connect()));
    OPCSERVERSTATUS before, after;
    ASSERT_EQ(server_->GetStatus(&before), S_OK);
    control().Advance(100);
    // Restart takes the start time from the advanced clock, so it is later than the one reported
    // before.
    control().Restart();
    ASSERT_EQ(server_->GetStatus(&after), S_OK);
    EXPECT_GT(after.ftStartTime, before.ftStartTime);
}

// Shutdown requests reach sinks advised through the IOPCShutdown connection point; after Unadvise
// the sink hears nothing more.
TEST_F(SimServerTest, ShutdownRequestReachesEveryAdvisedSink) {
    ASSERT_TRUE(SUCCEEDED(Connect()));
    auto sink = MakeCom<RecordingShutdown>();
    ComPtr<IConnectionPointContainer> container = server_.As<IConnectionPointContainer>();
    ComPtr<IConnectionPoint> point;
    ASSERT_EQ(container->FindConnectionPoint(IOPCShutdown::iid, point.ReleaseAndGetAddressOf()),
              S_OK);
    DWORD cookie = 0;
    ASSERT_EQ(point->Advise(sink.As<IUnknown>().Get(), &cookie), S_OK);
    control().RequestShutdown(u"maintenance");
    EXPECT_EQ(sink->reasons, std::vector<std::u16string>{u"maintenance"});
    ASSERT_EQ(point->Unadvise(cookie), S_OK);
    control().RequestShutdown(u"again");
    EXPECT_EQ(sink->reasons.size(), 1u);
}

// Withhold makes QueryInterface for that type fail with E_NOINTERFACE on the group and the server,
// and also CoCreateInstance of the class found by the ProgID; Withhold with false offers the
// interface again.
TEST_F(SimServerTest, WithheldInterfacesAnswerNoInterface) {
    AddGroup();
    control().Withhold<IOPCAsyncIO2>();
    control().Withhold<IOPCSyncIO>();
    control().Withhold<IOPCBrowseServerAddressSpace>();
    control().Withhold<IOPCEventServer>();
    ComPtr<IOPCAsyncIO2> async;
    EXPECT_EQ(group_.As(&async), E_NOINTERFACE);
    ComPtr<IOPCSyncIO> sync;
    EXPECT_EQ(group_.As(&sync), E_NOINTERFACE);
    ComPtr<IOPCBrowseServerAddressSpace> browse;
    EXPECT_EQ(server_.As(&browse), E_NOINTERFACE);
    ComPtr<IOPCEventServer> ae;
    EXPECT_EQ(server_.As(&ae), E_NOINTERFACE);
    CLSID clsid;
    ASSERT_EQ(CLSIDFromProgID(u"Kestrel.SimAE.1", &clsid), S_OK);
    EXPECT_EQ(CoCreateInstance(clsid, nullptr, CLSCTX_SERVER, IOPCEventServer::iid, ae.PutVoid()),
              E_NOINTERFACE);

    control().Withhold<IOPCSyncIO>(false);
    EXPECT_EQ(group_.As(&sync), S_OK);
}

TEST_F(SimServerTest, ChosenCallsFailWithTheChosenCode) {
    // The last argument limits the failure to one call, so the second Connect succeeds.
    control().FailCall("CreateInstance", CO_E_SERVER_EXEC_FAILURE, 1);
    EXPECT_EQ(Connect(), CO_E_SERVER_EXEC_FAILURE);
    ASSERT_TRUE(SUCCEEDED(Connect()));  // only once
    // Without a count the failure repeats on every call until ClearFailures.
    control().FailCall("IOPCServer::GetStatus", RPC_S_SERVER_UNAVAILABLE_HR);
    OPCSERVERSTATUS status;
    EXPECT_EQ(server_->GetStatus(&status), RPC_S_SERVER_UNAVAILABLE_HR);
    EXPECT_EQ(server_->GetStatus(&status), RPC_S_SERVER_UNAVAILABLE_HR);
    control().ClearFailures();
    EXPECT_EQ(server_->GetStatus(&status), S_OK);
}

// Both ways of hanging, a named call held by HangCall or a silent server whose status call hangs,
// block GetStatus until released, after which it answers S_OK.
TEST_F(SimServerTest, HungCallsBlockUntilReleased) {
    ASSERT_TRUE(SUCCEEDED(Connect()));
    for (bool by_silence : {false, true}) {
        if (by_silence) {
            control().GoSilent(true, /*status_hangs=*/true);
        } else {
            control().HangCall("IOPCServer::GetStatus");
        }
        // GetStatus runs on another thread so this one can see it still blocked after 50 ms and
        // then release it.
        auto call = std::async(std::launch::async, [this] {
            OPCSERVERSTATUS status;
            return server_->GetStatus(&status);
        });
        EXPECT_EQ(call.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
        if (by_silence) {
            control().GoSilent(false);
        } else {
            control().ReleaseHang("IOPCServer::GetStatus");
        }
        EXPECT_EQ(call.get(), S_OK);
    }
}

// A silent server answers calls but sends no callbacks; nothing from the silent seconds is
// replayed, so only one data change arrives after it speaks again.
TEST_F(SimServerTest, SilentServerSendsNoCallbacks) {
    AddGroup();
    AddItems({u"Plant.Counter"});
    control().GoSilent(true);
    OPCSERVERSTATUS status;
    EXPECT_EQ(server_->GetStatus(&status), S_OK);  // still answers calls
    control().Advance(3000);
    EXPECT_TRUE(callback_->changes.empty());
    control().GoSilent(false);
    control().Advance(1000);
    EXPECT_EQ(callback_->changes.size(), 1u);
}

// Callbacks for objects made in an apartment are posted to that apartment's queue, even when the
// clock is advanced from another thread.
TEST_F(SimServerTest, CallbacksRunOnTheCreatingApartmentOnly) {
    WorkQueue queue;
    std::promise<std::thread::id> ready;
    std::atomic<bool> stop{false};
    ComPtr<RecordingDataCallback> data = MakeCom<RecordingDataCallback>();
    ComPtr<RecordingShutdown> shutdown = MakeCom<RecordingShutdown>();
    // The client thread makes every object under its own apartment, reports its id, then pumps the
    // queue until told to stop.
    std::thread client([&] {
        ApartmentScope apartment(queue.Poster());
        {
            ASSERT_TRUE(SUCCEEDED(Connect()));
            AdviseOn<IOPCShutdown>(server_, shutdown.As<IUnknown>().Get());
            AddGroup(1000, data);
            AddItems({u"Plant.Counter"});
        }
        ready.set_value(std::this_thread::get_id());
        while (!stop) queue.WaitAndRun(std::chrono::milliseconds(5));
        group_ = nullptr;  // the objects end on their own thread
        server_ = nullptr;
    });
    const std::thread::id client_id = ready.get_future().get();
    // 2000 ms at the 1000 ms rate gives three data changes, at 0, 1000 and 2000 ms.
    control().Advance(2000);  // ticks on this thread
    control().RequestShutdown(u"bye");
    // Waits, holding both recorders' mutexes because they are filled on the client thread, until
    // the three changes and the shutdown reason have arrived.
    while (true) {
        {
            std::lock_guard a(data->mutex), b(shutdown->mutex);
            if (data->changes.size() == 3 && shutdown->reasons.size() == 1) break;
        }
        std::this_thread::yield();
    }
    stop = true;
    client.join();
    // Each recorded callback ran on the client thread, not on this one that advanced the clock.
    for (const auto& c : data->changes) EXPECT_EQ(c.thread, client_id);
    EXPECT_EQ(shutdown->threads[0], client_id);
}

// Browsing moves a position through the hierarchy; branch and leaf lists can be filtered by name
// pattern, data type and access rights.
TEST_F(SimServerTest, BrowsesBranchesLeavesAndPaths) {
    ASSERT_TRUE(SUCCEEDED(Connect()));
    auto browse = server_.As<IOPCBrowseServerAddressSpace>();
    // Lists up to 1024 names at the current position; a failed browse yields an empty list.
    auto names = [&](OPCBROWSETYPE type, const std::u16string& filter, VARTYPE vt = VT_EMPTY,
                     DWORD rights = 0) {
        ComPtr<IEnumString> e;
        std::vector<std::u16string> out;
        if (SUCCEEDED(browse->BrowseOPCItemIDs(type, filter, vt, rights, &e))) e->Next(1024, &out);
        return out;
    };
    OPCNAMESPACETYPE org;
    ASSERT_EQ(browse->QueryOrganization(&org), S_OK);
    EXPECT_EQ(org, OPC_NS_HIERARCHIAL);
    EXPECT_EQ(names(OPC_BRANCH, u"*"), std::vector<std::u16string>{u"Plant"});
    EXPECT_EQ(browse->ChangeBrowsePosition(OPC_BROWSE_UP, u""), E_FAIL);  // already at the root
    ASSERT_EQ(browse->ChangeBrowsePosition(OPC_BROWSE_DOWN, u"Plant"), S_OK);
    EXPECT_EQ(names(OPC_BRANCH, u""), std::vector<std::u16string>{u"Boiler"});
    EXPECT_EQ(names(OPC_LEAF, u""),
              (std::vector<std::u16string>{u"Counter", u"Setpoint", u"Status", u"Tanks"}));
    // Filters narrow the leaves: "S*" keeps names starting with S, VT_BSTR keeps only Status, and
    // OPC_WRITEABLE keeps the two writable leaves.
    EXPECT_EQ(names(OPC_LEAF, u"S*"), (std::vector<std::u16string>{u"Setpoint", u"Status"}));
    EXPECT_EQ(names(OPC_LEAF, u"", VT_BSTR), std::vector<std::u16string>{u"Status"});
    EXPECT_EQ(names(OPC_LEAF, u"", VT_EMPTY, OPC_WRITEABLE),
              (std::vector<std::u16string>{u"Setpoint", u"Tanks"}));
    std::u16string id;
    // GetItemID joins the current position and the leaf name with a dot.
    ASSERT_EQ(browse->GetItemID(u"Counter", &id), S_OK);
    EXPECT_EQ(id, u"Plant.Counter");
    // Moving down to a branch that does not exist fails with E_INVALIDARG.
    EXPECT_EQ(browse->ChangeBrowsePosition(OPC_BROWSE_DOWN, u"Nope"), E_INVALIDARG);

    // A dotted path is taken as one name.
    ASSERT_EQ(browse->ChangeBrowsePosition(OPC_BROWSE_TO, u""), S_OK);
    // From the root, "Plant.Boiler" moves down two levels in one step.
    ASSERT_EQ(browse->ChangeBrowsePosition(OPC_BROWSE_DOWN, u"Plant.Boiler"), S_OK);
    ASSERT_EQ(browse->GetItemID(u"Temperature", &id), S_OK);
    EXPECT_EQ(id, u"Plant.Boiler.Temperature");
    ComPtr<IEnumString> paths;
    ASSERT_EQ(browse->BrowseAccessPaths(id, &paths), S_OK);
    std::vector<std::u16string> got;
    EXPECT_EQ(paths->Next(1024, &got), S_FALSE);  // fewer than asked: the end
    EXPECT_EQ(got, std::vector<std::u16string>{u"Line1"});
    // OPC_FLAT matches the pattern against full item ids across the whole space.
    EXPECT_EQ(names(OPC_FLAT, u"*.Boiler.*"),
              std::vector<std::u16string>{u"Plant.Boiler.Temperature"});

    auto props = server_.As<IOPCItemProperties>();
    // 9999 is no property id, so that entry fails with OPC_E_INVALID_PID and the call answers
    // S_FALSE, while an unknown item fails the whole call.
    const DWORD ids[] = {OPC_PROP_CDT, OPC_PROP_RIGHTS, 9999};
    std::vector<VARIANT> values;
    std::vector<HRESULT> errors;
    ASSERT_EQ(props->GetItemProperties(u"Plant.Setpoint", 3, ids, &values, &errors), S_FALSE);
    // The data type property comes back as a VARTYPE in iVal, the rights as an int32 in lVal.
    EXPECT_EQ(values[0].iVal, VT_R8);
    EXPECT_EQ(values[1].lVal, static_cast<int32_t>(OPC_READABLE | OPC_WRITEABLE));
    EXPECT_EQ(errors[2], OPC_E_INVALID_PID);
    EXPECT_EQ(props->GetItemProperties(u"Plant.Nope", 3, ids, &values, &errors),
              OPC_E_UNKNOWNITEMID);
}

}  // namespace
}  // namespace opcsim::testing
