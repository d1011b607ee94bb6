// Items, data changes, reads and writes through the group interfaces.
#include "kestrel/opc/work_queue.h"
#include "opcsim/tests/sim_fixture.h"

namespace opcsim::testing {
namespace {

class SimIoTest : public SimFixture {};

// AddItems answers S_FALSE as soon as one item fails, with one error per definition in input
// order; the cases cover a known item, an unknown one, an empty id, a refused one, an injected
// error, an unknown access path and an array.
TEST_F(SimIoTest, AddItemsAnswersSFalseWithPerItemErrors) {
    AddGroup();
    // RefuseItem hides a known item, so adding it fails exactly like an unknown id.
    control().RefuseItem("Plant.Status");
    // The injected error is keyed by the interface method's name and the item id, and replaces the
    // answer for that one item only.
    control().SetItemError("IOPCItemMgt::AddItems", "Plant.Boiler.Temperature", OPC_E_BADTYPE);
    struct Case {
        std::u16string id;
        std::u16string path;
        VARTYPE requested;
        HRESULT expected;
    };
    const Case cases[] = {
        {u"Plant.Counter", u"", VT_BSTR, S_OK},
        {u"Plant.Nope", u"", VT_EMPTY, OPC_E_UNKNOWNITEMID},
        {u"", u"", VT_EMPTY, OPC_E_INVALIDITEMID},
        {u"Plant.Status", u"", VT_EMPTY, OPC_E_UNKNOWNITEMID},        // refused by the test
        {u"Plant.Boiler.Temperature", u"", VT_EMPTY, OPC_E_BADTYPE},  // chosen per-item error
        {u"Plant.Setpoint", u"Line9", VT_EMPTY, OPC_E_UNKNOWNPATH},
        {u"Plant.Tanks", u"", VT_ARRAY | VT_R8, S_OK},
    };
    std::vector<OPCITEMDEF> defs;
    for (const Case& c : cases) {
        OPCITEMDEF d;
        d.szItemID = c.id;
        d.szAccessPath = c.path;
        d.vtRequestedDataType = c.requested;
        defs.push_back(d);
    }
    std::vector<OPCITEMRESULT> results;
    std::vector<HRESULT> errors;
    ASSERT_EQ(group_->AddItems(static_cast<DWORD>(defs.size()), defs.data(), &results, &errors),
              S_FALSE);
    ASSERT_EQ(errors.size(), defs.size());
    for (size_t i = 0; i < defs.size(); ++i) EXPECT_EQ(errors[i], cases[i].expected) << i;
    // The canonical type is the item's own, not the requested one: Counter is I4 though BSTR was
    // asked for, and Tanks stays an R4 array though an R8 array was asked for; Counter is
    // read-only, Tanks readable and writable.
    EXPECT_EQ(results[0].vtCanonicalDataType, VT_I4);
    EXPECT_EQ(results[0].dwAccessRights, OPC_READABLE);
    EXPECT_EQ(results[6].vtCanonicalDataType, VT_ARRAY | VT_R4);
    EXPECT_EQ(results[6].dwAccessRights, OPC_READABLE | OPC_WRITEABLE);
    // Each added item gets its own server handle.
    EXPECT_NE(results[0].hServer, results[6].hServer);
}

// With a 1000 ms rate the first tick sends every item; later ticks send only items whose value
// changed since the last callback.
TEST_F(SimIoTest, DataChangesComeAtTheUpdateRateForChangedItemsOnly) {
    AddGroup(1000);
    AddItems({u"Plant.Counter", u"Plant.Setpoint"});
    control().Advance(0);  // first update: every item
    ASSERT_EQ(callback_->changes.size(), 1u);
    // The callback carries 77 for the group and item handles 1 and 2 in the order the items were
    // added; values[1] is the setpoint's constant 75.
    EXPECT_EQ(callback_->changes[0].group, 77u);
    EXPECT_EQ(callback_->changes[0].handles, (std::vector<OPCHANDLE>{1, 2}));
    EXPECT_EQ(callback_->changes[0].values[1].dblVal, 75.0);
    EXPECT_EQ(callback_->changes[0].qualities[0], OPC_QUALITY_GOOD);

    // 950 ms is short of the 1000 ms rate, so no second callback yet.
    control().Advance(950);
    EXPECT_EQ(callback_->changes.size(), 1u);  // not due yet
    for (int second = 1; second <= 3; ++second) {
        // The first pass adds 50 ms to reach 1000 ms and later passes a full period, so callbacks
        // come at 1000, 2000 and 3000 ms with the counter at 1, 2 and 3.
        control().Advance(second == 1 ? 50 : 1000);
        ASSERT_EQ(callback_->changes.size(), static_cast<size_t>(second + 1));
        const ValuesCall& c = callback_->changes.back();
        EXPECT_EQ(c.handles, std::vector<OPCHANDLE>{1});  // the constant setpoint did not change
        EXPECT_EQ(c.values[0].lVal, second);
    }
}

// An inactive item sends nothing even as its value moves, while a value set through control
// reaches the client once, with the quality it was set with.
TEST_F(SimIoTest, InactiveItemsAndSetValues) {
    AddGroup(500);
    const auto handles = AddItems({u"Plant.Counter", u"Plant.Setpoint"});
    control().Advance(0);
    std::vector<HRESULT> errors;
    // Deactivates only the counter; handles[0] is its server handle.
    ASSERT_EQ(group_->SetActiveState(1, &handles[0], FALSE, &errors), S_OK);
    // The BSTR is converted to the setpoint's R8 type, as the dblVal check below shows.
    ASSERT_TRUE(
        control().SetValue("Plant.Setpoint", VARIANT::Bstr(u"80.25"), OPC_QUALITY_UNCERTAIN));
    // 2000 ms at a 500 ms rate is four ticks, yet only one callback comes: the counter is inactive
    // and the setpoint changed once.
    control().Advance(2000);
    ASSERT_EQ(callback_->changes.size(), 2u);  // only the set value, once
    EXPECT_EQ(callback_->changes[1].handles, std::vector<OPCHANDLE>{2});
    EXPECT_EQ(callback_->changes[1].values[0].dblVal, 80.25);
    EXPECT_EQ(callback_->changes[1].qualities[0], OPC_QUALITY_UNCERTAIN);
    const OPCHANDLE bogus = 999;
    // An unknown server handle fails that entry with OPC_E_INVALIDHANDLE and the call as a whole
    // answers S_FALSE.
    EXPECT_EQ(group_->RemoveItems(1, &bogus, &errors), S_FALSE);
    EXPECT_EQ(errors[0], OPC_E_INVALIDHANDLE);
}

// Synchronous writes convert to the item's type, refuse read-only items and unconvertible values
// per item, and a stored write holds the item against its signal.
TEST_F(SimIoTest, SyncWriteKeepsValuesAndChecksRightsAndTypes) {
    AddGroup();
    const auto h = AddItems({u"Plant.Setpoint", u"Plant.Counter", u"Plant.Tanks"});
    auto sync = GroupAs<IOPCSyncIO>();
    ASSERT_TRUE(sync);
    const OPCHANDLE handles[] = {h[0], h[1], h[2]};
    const VARIANT values[] = {
        VARIANT::Bstr(u"12.5"), VARIANT::I4(5),
        VARIANT::Array(VT_I4, {VARIANT::I4(1), VARIANT::I4(2), VARIANT::I4(3)})};
    std::vector<HRESULT> errors;
    // The BSTR converts to the setpoint's R8, the read-only counter gets OPC_E_BADRIGHTS and the
    // I4 array is stored as the Tanks R4 array; one refusal makes the call S_FALSE.
    ASSERT_EQ(sync->Write(3, handles, values, &errors), S_FALSE);
    EXPECT_EQ(errors, (std::vector<HRESULT>{S_OK, OPC_E_BADRIGHTS, S_OK}));
    const VARIANT text = VARIANT::Bstr(u"abc");
    // Writing "abc" to the R8 setpoint fails its conversion with OPC_E_BADTYPE.
    ASSERT_EQ(sync->Write(1, handles, &text, &errors), S_FALSE);
    EXPECT_EQ(errors[0], OPC_E_BADTYPE);
    // Only stored writes count: not the refused item, not the value of the wrong type.
    EXPECT_EQ(control().ClientWrites(), 2);

    std::vector<OPCITEMSTATE> states;
    // A device read of all three items, the read-only counter included, answers S_OK; hClient is
    // the first item's client handle 1.
    ASSERT_EQ(sync->Read(OPC_DS_DEVICE, 3, handles, &states, &errors), S_OK);
    EXPECT_EQ(states[0].vDataValue.vt, VT_R8);
    EXPECT_EQ(states[0].vDataValue.dblVal, 12.5);
    EXPECT_EQ(states[0].hClient, 1u);
    ASSERT_EQ(states[2].vDataValue.vt, VT_ARRAY | VT_R4);
    EXPECT_EQ(states[2].vDataValue.parray[2].fltVal, 3.0f);
    control().Advance(5000);  // a written value stays; the signal no longer drives it
    EXPECT_EQ(control().Value("Plant.Setpoint").dblVal, 12.5);
    // The Writes item exposes the same count of stored client writes.
    EXPECT_EQ(control().Value("Writes").lVal, 2);
    // A value set by the test is not a client's write.
    ASSERT_TRUE(control().SetValue("Plant.Setpoint", VARIANT::R8(1)));
    EXPECT_EQ(control().ClientWrites(), 2);
}

// Asynchronous writes store the value and answer through OnWriteComplete: on the next tick
// normally, after a configured delay, or never when completions are dropped.
TEST_F(SimIoTest, AsyncWriteCompletesNormallyLateOrNever) {
    AddGroup();
    const auto h = AddItems({u"Plant.Setpoint"});
    auto async = GroupAs<IOPCAsyncIO2>();
    ASSERT_TRUE(async);
    std::vector<HRESULT> errors;
    DWORD cancel = 0;
    const VARIANT v = VARIANT::R8(60);

    ASSERT_EQ(async->Write(1, h.data(), &v, 7, &cancel, &errors), S_OK);
    EXPECT_TRUE(callback_->writes.empty());  // completions come after the call
    // Advance(0) runs due work without moving the clock, which delivers the undelayed completion
    // of transaction 7.
    control().Advance(0);
    ASSERT_EQ(callback_->writes.size(), 1u);
    EXPECT_EQ(callback_->writes[0].transaction, 7u);
    EXPECT_EQ(callback_->writes[0].group, 77u);
    EXPECT_EQ(callback_->writes[0].handles, std::vector<OPCHANDLE>{1});
    EXPECT_EQ(callback_->writes[0].errors, std::vector<HRESULT>{S_OK});
    EXPECT_EQ(control().Value("Plant.Setpoint").dblVal, 60.0);

    // With a 2000 ms delay the completion of transaction 8 is still pending at 1000 ms and arrives
    // at 2000 ms.
    control().DelayWriteCompletions(2000);
    ASSERT_EQ(async->Write(1, h.data(), &v, 8, &cancel, &errors), S_OK);
    control().Advance(1000);
    EXPECT_EQ(callback_->writes.size(), 1u);
    control().Advance(1000);
    ASSERT_EQ(callback_->writes.size(), 2u);
    EXPECT_EQ(callback_->writes[1].transaction, 8u);

    // Dropped completions never arrive, not even after 60 s, although the value is stored.
    control().DropWriteCompletions(true);
    const VARIANT v2 = VARIANT::R8(61);
    ASSERT_EQ(async->Write(1, h.data(), &v2, 9, &cancel, &errors), S_OK);
    control().Advance(60000);
    EXPECT_EQ(callback_->writes.size(), 2u);
    EXPECT_EQ(control().Value("Plant.Setpoint").dblVal, 61.0);  // written, only the answer is lost
}

// A client in an apartment, as every link is, gets the completion of a write without a delay at
// once: posted to its queue, not run inside the call and not held for the next step.
TEST_F(SimIoTest, AsyncWriteWithoutDelayIsPostedToTheClientApartmentAtOnce) {
    // This thread's apartment posts to the queue, so callbacks for clients created here wait until
    // RunPending runs them on this thread.
    kestrel::WorkQueue queue;
    kestrel::ApartmentScope apartment(queue.Poster());
    AddGroup();
    const auto h = AddItems({u"Plant.Setpoint"});
    auto async = GroupAs<IOPCAsyncIO2>();
    std::vector<HRESULT> errors;
    DWORD cancel = 0;
    const VARIANT v = VARIANT::R8(61);
    ASSERT_EQ(async->Write(1, h.data(), &v, 7, &cancel, &errors), S_OK);
    // Nothing is delivered inside Write itself.
    EXPECT_TRUE(callback_->writes.empty());
    queue.RunPending();
    ASSERT_EQ(callback_->writes.size(), 1u);
    EXPECT_EQ(callback_->writes[0].transaction, 7u);
    EXPECT_EQ(control().Value("Plant.Setpoint").dblVal, 61.0);

    control().DelayWriteCompletions(100);  // a configured delay still holds
    ASSERT_EQ(async->Write(1, h.data(), &v, 8, &cancel, &errors), S_OK);
    // The delay runs on the simulated clock: draining the queue alone delivers nothing;
    // Advance(100) posts the completion and the next RunPending delivers it.
    queue.RunPending();
    EXPECT_EQ(callback_->writes.size(), 1u);
    control().Advance(100);
    queue.RunPending();
    EXPECT_EQ(callback_->writes.size(), 2u);
}

// Items refused up front get their error in the call's own result; only accepted items go into the
// completion, which carries errors injected for OnWriteComplete.
TEST_F(SimIoTest, AsyncWriteReportsRefusedItemsAtOnceAndOthersOnCompletion) {
    AddGroup();
    const auto h = AddItems({u"Plant.Setpoint", u"Plant.Counter", u"Plant.Tanks"});
    // Tanks is accepted by Write but fails with OPC_E_RANGE in the completion.
    control().SetItemError("IOPCDataCallback::OnWriteComplete", "Plant.Tanks", OPC_E_RANGE);
    auto async = GroupAs<IOPCAsyncIO2>();
    const VARIANT values[] = {VARIANT::R8(1), VARIANT::I4(2), VARIANT::Array(VT_R4, {})};
    std::vector<HRESULT> errors;
    DWORD cancel = 0;
    ASSERT_EQ(async->Write(3, h.data(), values, 42, &cancel, &errors), S_FALSE);
    EXPECT_EQ(errors, (std::vector<HRESULT>{S_OK, OPC_E_BADRIGHTS, S_OK}));
    control().Advance(0);
    ASSERT_EQ(callback_->writes.size(), 1u);
    // The completion lists handles 1 and 3, leaving out the counter refused earlier, and its
    // master result is S_FALSE because one of them failed.
    EXPECT_EQ(callback_->writes[0].handles, (std::vector<OPCHANDLE>{1, 3}));
    EXPECT_EQ(callback_->writes[0].errors, (std::vector<HRESULT>{S_OK, OPC_E_RANGE}));
    EXPECT_EQ(callback_->writes[0].master, S_FALSE);
    EXPECT_EQ(control().ClientWrites(), 1);  // the write that failed at completion stored nothing

    // Nothing accepted: S_FALSE and no completion at all.
    ASSERT_EQ(async->Write(1, &h[1], &values[1], 43, &cancel, &errors), S_FALSE);
    // With every item refused there is no transaction to complete, so no callback comes.
    control().Advance(0);
    EXPECT_EQ(callback_->writes.size(), 1u);
}

// An async read answers through OnReadComplete with its transaction id, while Refresh2 answers
// through OnDataChange with its own id and every active item, unchanged ones included.
TEST_F(SimIoTest, AsyncReadRefreshAndCancel) {
    AddGroup();
    const auto h = AddItems({u"Plant.Counter", u"Plant.Status"});
    control().Advance(0);
    auto async = GroupAs<IOPCAsyncIO2>();
    std::vector<HRESULT> errors;
    DWORD cancel = 0;
    ASSERT_EQ(async->Read(2, h.data(), 5, &cancel, &errors), S_OK);
    ASSERT_EQ(async->Refresh2(OPC_DS_CACHE, 6, &cancel), S_OK);
    control().Advance(0);
    ASSERT_EQ(callback_->reads.size(), 1u);
    EXPECT_EQ(callback_->reads[0].transaction, 5u);
    // values[1] is the Status text.
    EXPECT_EQ(callback_->reads[0].values[1].bstrVal, u"A");
    ASSERT_EQ(callback_->changes.size(), 2u);
    EXPECT_EQ(callback_->changes[1].transaction, 6u);  // a refresh answers every active item
    EXPECT_EQ(callback_->changes[1].handles.size(), 2u);

    control().DelayWriteCompletions(1000);
    const VARIANT v = VARIANT::R8(1);
    // The write target is added to the same group after the reads.
    const auto w = AddItems({u"Plant.Setpoint"});
    ASSERT_EQ(async->Write(1, w.data(), &v, 11, &cancel, &errors), S_OK);
    // Cancel2 succeeds once for a pending transaction; cancelling the same id again fails with
    // E_FAIL.
    EXPECT_EQ(async->Cancel2(cancel), S_OK);
    EXPECT_EQ(async->Cancel2(cancel), E_FAIL);
    control().Advance(2000);
    // The cancelled write never completes, even after its 1000 ms delay has passed;
    // OnCancelComplete reports transaction 11 instead.
    EXPECT_TRUE(callback_->writes.empty());
    EXPECT_EQ(callback_->cancels, std::vector<DWORD>{11});
}

// Without a callback object, asynchronous calls fail with CONNECT_E_NOCONNECTION.
TEST_F(SimIoTest, AsyncCallsNeedAnAdvisedCallback) {
    ASSERT_TRUE(SUCCEEDED(Connect()));
    OPCHANDLE handle = 0;
    DWORD revised = 0;
    // Asking for 10 ms gets OPC_S_UNSUPPORTEDRATE and a revised rate of 50 ms.
    ASSERT_EQ(server_->AddGroup(u"NoSink", TRUE, 10, 1, nullptr, nullptr, 0, &handle, &revised,
                                IOPCItemMgt::iid, group_.PutVoid()),
              OPC_S_UNSUPPORTEDRATE);
    EXPECT_EQ(revised, 50u);
    const auto h = AddItems({u"Plant.Counter"});
    std::vector<HRESULT> errors;
    DWORD cancel = 0;
    EXPECT_EQ(GroupAs<IOPCAsyncIO2>()->Read(1, h.data(), 1, &cancel, &errors),
              CONNECT_E_NOCONNECTION);
}

}  // namespace
}  // namespace opcsim::testing
