// The remote monitor server through real sockets: check-in rules, sessions and their
// registrations, pages, snapshots, writes, events, damaged input and the session table.
#include <gtest/gtest.h>

#include "common/text_codec.h"
#include "kestrel/remote_monitor/rm_frame.h"
#include "kestrel/remote_monitor/tests/rm_server_test_support.h"
#include "kestrel/remote_monitor/tests/rm_test_bytes.h"
#include "kestrel/testing/audit_trail.h"

namespace kestrel {
namespace {

using rmtest::Payload;
using rmtest::RMServerTest;

int32_t LoginResult(const RMMessage& m) {
    RMLoginAnswer a;
    CFSArchive in = PayloadReader(m.payload);
    EXPECT_EQ(DecodeLoginAnswer(in, a), DecodeStatus::kOk);
    return a.result;
}

std::vector<RMValue> PageRecords(const RMMessage& m, int32_t* dbver = nullptr) {
    int32_t v = 0;
    std::vector<RMValue> records;
    CFSArchive in = PayloadReader(m.payload);
    EXPECT_EQ(DecodeDataPage(in, v, records), DecodeStatus::kOk);
    if (dbver != nullptr) *dbver = v;
    return records;
}

std::vector<RMSnapshotEntry> SnapshotOf(RMServerTest* t, CRMPeer& peer, int32_t* dbver = nullptr) {
    peer.Send(kRMSnapshot, nullptr, 0);
    RMMessage m;
    std::vector<RMSnapshotEntry> entries;
    if (!t->Receive(peer, kRMSnapshot, m)) return entries;
    int32_t v = 0;
    CFSArchive in = PayloadReader(m.payload);
    EXPECT_EQ(DecodeSnapshot(in, v, entries), DecodeStatus::kOk);
    if (dbver != nullptr) *dbver = v;
    return entries;
}

using RMServer = RMServerTest;

TEST_F(RMServer, CheckInAnswersBeforeLoginAndClosesAtThe33rdPrematureMessage) {
    Start();
    CRMPeer peer;
    ASSERT_TRUE(Connect(peer));
    RMMessage m;

    peer.Send(kRMKeepAliveAnswer, nullptr, 0);
    ASSERT_TRUE(Receive(peer, kRMKeepAliveAnswer, m));
    EXPECT_EQ(m.seq, 1u);
    EXPECT_TRUE(m.payload.empty());

    // The configuration is served before login.
    peer.Send(kRMConfiguration, nullptr, 0);
    ASSERT_TRUE(Receive(peer, kRMConfiguration, m));
    EXPECT_EQ(m.sub, kRMSubConfiguration);
    RMCatalogue catalogue;
    CFSArchive in = PayloadReader(m.payload);
    ASSERT_EQ(DecodeConfiguration(in, catalogue), DecodeStatus::kOk);
    EXPECT_EQ(catalogue.dbver, 3);
    ASSERT_EQ(catalogue.devices.at(0).groups.at(0).tags.size(), 3u);
    EXPECT_EQ(catalogue.devices[0].groups[0].tags[1].name, "B");
    EXPECT_TRUE(Logged("RMClient", "Send configuration.Client=127.0.0.1:"));

    EXPECT_EQ(Login(peer, 1, "k", 10003), kRMLoginBadProtocol);
    EXPECT_EQ(Login(peer, 1, "k", 0), kRMLoginBadProtocol);
    EXPECT_TRUE(Logged("RMClient", "RMServo:send longin responsed. result=-100"));

    for (int i = 1; i <= 32; ++i) {
        peer.Send(kRMSnapshot, nullptr, 0);
        ASSERT_TRUE(Receive(peer, kRMLogin, m)) << i;
        EXPECT_EQ(LoginResult(m), kRMLoginNotFirst) << i;
    }
    peer.Send(kRMSnapshot, nullptr, 0);
    EXPECT_TRUE(ClosedByServer(peer));
    EXPECT_TRUE(Logged("RMCheckin", "Close socket:"));
    EXPECT_EQ(server->session_count(), 0u);
}

TEST_F(RMServer, AConfigurationClientStaysInCheckInUntilIdleFor60Seconds) {
    Start();
    CRMPeer peer;
    ASSERT_TRUE(Connect(peer));
    ASSERT_EQ(Login(peer, kRMClientConfiguration, "cfg"), kRMLoginOk);
    RMMessage m;
    peer.Send(kRMRegister, nullptr, 0);
    ASSERT_TRUE(Receive(peer, kRMLogin, m));
    EXPECT_EQ(LoginResult(m), kRMLoginNotFirst);
    peer.Send(kRMConfiguration, nullptr, 0);
    ASSERT_TRUE(Receive(peer, kRMConfiguration, m));
    EXPECT_EQ(server->session_count(), 0u);
    EXPECT_EQ(server->checkin_count(), 1u);

    clock.Advance(59 * 1000);
    EXPECT_TRUE(NothingOf(peer, kRMLogin, 5));
    EXPECT_FALSE(peer.closed());
    clock.Advance(1000);  // 60 s without a complete frame
    EXPECT_TRUE(ClosedByServer(peer));
    EXPECT_EQ(server->checkin_count(), 0u);

    // Served one message per turn, it may not queue requests without end.
    CRMPeer flood;
    ASSERT_TRUE(Connect(flood));
    ASSERT_EQ(Login(flood, kRMClientConfiguration, "cfg"), kRMLoginOk);
    rmtest::Bytes burst;
    const rmtest::Bytes one = rmtest::Frame(kRMKeepAliveAnswer, {});
    for (size_t i = 0; i < CRMClientMgr::kMaxCheckinQueue + 10; ++i)
        burst.insert(burst.end(), one.begin(), one.end());
    ASSERT_TRUE(flood.SendBytes(burst));
    EXPECT_TRUE(ClosedByServer(flood));
    EXPECT_TRUE(Logged("RMClient", "requests waiting."));
}

TEST_F(RMServer, RegistrationsPagesAndSnapshots) {
    writable->value.quality = kQualityGood;
    Start();
    CRMPeer peer;
    ASSERT_TRUE(OpenSession(peer, "viewer"));
    const RMRegisterAnswer answer = Register(
        peer, {"DB.dev.GRP.a", "db.Dev.Grp.B", "db.Dev.Grp.Missing", "db.Dev.Grp.C"}, {1, 2, 3, 6});
    EXPECT_EQ(answer.dbver, 3);
    ASSERT_EQ(answer.handles.size(), 4u);
    for (int32_t i = 0; i < 4; ++i) {
        EXPECT_EQ(answer.handles[i].client_handle, 100 + i);
        EXPECT_EQ(answer.handles[i].server_handle, i);
    }
    EXPECT_TRUE(Logged("RMClient", "响应注册."));
    EXPECT_EQ(writable->subscriptions.size(), 1u);

    // No change, no page.
    EXPECT_TRUE(NothingOf(peer, kRMDataPage));
    // Changes within one tick travel in one page, in the order they happened.
    SetValue(*read_only, 7);
    SetValue(*writable, 5);
    SetValue(*read_only, 8);
    RMMessage m;
    ASSERT_TRUE(Receive(peer, kRMDataPage, m));
    EXPECT_EQ(m.seq, 1u);
    int32_t dbver = 0;
    auto records = PageRecords(m, &dbver);
    EXPECT_EQ(dbver, 3);
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[0].client_handle, 101);
    EXPECT_EQ(records[0].kind, 2);
    EXPECT_EQ(records[0].number.f64, 7.0);
    EXPECT_EQ(records[1].client_handle, 100);
    EXPECT_EQ(records[1].number.i32, 5);
    EXPECT_EQ(records[1].time_sec, writable->value.time_sec);
    EXPECT_EQ(records[1].quality, kQualityGood);
    EXPECT_EQ(records[2].number.f64, 8.0);
    EXPECT_TRUE(Logged("RMClient", "Push Data Page:1"));
    SetValue(*writable, 6);
    ASSERT_TRUE(Receive(peer, kRMDataPage, m));
    EXPECT_EQ(m.seq, 2u);

    // Not valid: a name without a tag, a tag without an item id, a bad value of a good-only
    // group.
    auto entries = SnapshotOf(this, peer);
    ASSERT_EQ(entries.size(), 4u);
    EXPECT_TRUE(entries[0].valid);
    EXPECT_EQ(entries[0].value.number.i32, 6);
    EXPECT_EQ(entries[0].value.client_handle, 100);
    EXPECT_TRUE(entries[1].valid);
    EXPECT_FALSE(entries[2].valid);
    EXPECT_FALSE(entries[3].valid);
    EXPECT_TRUE(Logged("RMClient", "Push RTCall. Page:3"));
    group->group_flags |= kGroupGoodOnly;
    SetValue(*writable, 9, 0x40);  // uncertain: no record for a good-only group
    entries = SnapshotOf(this, peer);
    EXPECT_FALSE(entries.at(0).valid);
    EXPECT_TRUE(NothingOf(peer, kRMDataPage));

    // A second registration replaces the first whole; handles start again at 0.
    const RMRegisterAnswer again = Register(peer, {"db.dev.grp.b"}, {3});
    ASSERT_EQ(again.handles.size(), 1u);
    EXPECT_EQ(again.handles[0].server_handle, 0);
    EXPECT_TRUE(writable->subscriptions.empty());
    SetValue(*read_only, 11);
    ASSERT_TRUE(Receive(peer, kRMDataPage, m));
    records = PageRecords(m);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].kind, 3);
    EXPECT_EQ(records[0].text, "11");

    // An unknown wanted kind is reported once, at registration, and yields no records.
    Register(peer, {"db.dev.grp.b"}, {5});
    EXPECT_TRUE(Logged("RMClient", "Missing regist tag:db.dev.grp.b vt:5"));
    SetValue(*read_only, 12);
    EXPECT_TRUE(NothingOf(peer, kRMDataPage));
}

TEST_F(RMServer, WritesReachTheLinkWithRouterKindZeroAndAnswersComeBack) {
    Start();
    CRMPeer peer;
    ASSERT_TRUE(OpenSession(peer, "writer"));
    Register(peer, {"db.dev.grp.a", "db.dev.grp.b", "db.dev.grp.gone"}, {2, 2, 2});

    // The client claims to be the Modbus channel: the request still goes out as kind 0.
    SendWrite(peer, 0, 12.5, 1);
    ASSERT_TRUE(Serve([&] { return link->writes.size() == 1; }));
    EXPECT_EQ(link->writes[0]->tag, writable);
    EXPECT_EQ(link->writes[0]->value.kind, kValueFloat64);
    EXPECT_EQ(link->writes[0]->value.number.f64, 12.5);
    link->CompleteAll(0, "");
    server->SendWriteResults();  // what message 0x478 code 6 runs
    RMMessage m;
    ASSERT_TRUE(Receive(peer, kRMWrite, m));
    RMWriteRecord answer;
    CFSArchive in = PayloadReader(m.payload);
    ASSERT_EQ(DecodeRMWriteRecord(in, answer), DecodeStatus::kOk);
    EXPECT_EQ(answer.result, 0);
    EXPECT_EQ(answer.correlation_key, "corr");
    EXPECT_EQ(answer.routers.at(0).kind, kRouterRemoteMonitor);
    EXPECT_EQ(answer.routers.at(0).target, 0);
    EXPECT_EQ(answer.routers.at(0).label, "rm");
    EXPECT_EQ(answer.number.f64, 12.5);

    // A failure comes back with its text; answers also leave on the tick without the message.
    SendWrite(peer, 0, 1.0);
    ASSERT_TRUE(Serve([&] { return link->writes.size() == 1; }));
    link->CompleteAll(-1, "invalid opcitem");
    ASSERT_TRUE(Receive(peer, kRMWrite, m));
    CFSArchive in2 = PayloadReader(m.payload);
    ASSERT_EQ(DecodeRMWriteRecord(in2, answer), DecodeStatus::kOk);
    EXPECT_EQ(answer.result, -1);
    EXPECT_EQ(answer.result_text, "invalid opcitem");

    // Refused writes get no answer, only a log line.
    struct Case {
        int64_t handle;
        const char* line;
    };
    for (const Case& c :
         {Case{1, "IoWrite failed. tag write forbidden."},
          Case{2, "IoWrite failed. invalid item:db.dev.grp.gone"},
          Case{3, "IoWriter bad tag handle"}, Case{-1, "IoWriter bad tag handle"}}) {
        SendWrite(peer, c.handle, 2.0);
        Serve([&] { return Logged("RMClient", c.line); });
        EXPECT_TRUE(Logged("RMClient", c.line)) << c.line;
    }
    RMWriteRecord no_router;
    CFSArchive payload = Payload();
    EncodeRMWriteRecord(no_router, payload);
    peer.Send(kRMWrite, payload);
    EXPECT_TRUE(Serve([&] { return Logged("RMClient", "IoWriter bad router"); }));
    device->SignalStopLink();
    SendWrite(peer, 0, 3.0);
    EXPECT_TRUE(Serve([&] { return Logged("RMClient", "IoWrite failed. opc work stopped."); }));
    EXPECT_TRUE(link->writes.empty());
    EXPECT_TRUE(NothingOf(peer, kRMWrite));
}

TEST_F(RMServer, ASecondLoginTakesTheSessionOverWithItsRegistrations) {
    Start();
    CRMPeer first, second;
    ASSERT_TRUE(OpenSession(first, "same"));
    Register(first, {"db.dev.grp.a"}, {1});
    SetValue(*writable, 1);
    RMMessage m;
    ASSERT_TRUE(Receive(first, kRMDataPage, m));

    ASSERT_TRUE(Connect(second));
    ASSERT_EQ(Login(second, 1, "same"), kRMLoginOk);
    EXPECT_TRUE(ClosedByServer(first));
    EXPECT_EQ(server->session_count(), 1u);
    // Without registering again, values flow to the new connection; page numbers go on.
    SetValue(*writable, 2);
    ASSERT_TRUE(Receive(second, kRMDataPage, m));
    EXPECT_EQ(m.seq, 2u);
    ASSERT_EQ(PageRecords(m).at(0).number.i32, 2);

    // The session keeps serving once its client is gone, and takes the client back.
    second.Close();
    Serve([&] { return !server->FindSession("same")->connected(); });
    SetValue(*writable, 3);  // a page nobody receives
    Serve([&] { return server->FindSession("same")->page_number() == 4; });
    CRMPeer third;
    ASSERT_TRUE(OpenSession(third, "same"));
    SetValue(*writable, 4);
    ASSERT_TRUE(Receive(third, kRMDataPage, m));
    EXPECT_EQ(m.seq, 4u);
}

TEST_F(RMServer, EventBatchesReachEverySession) {
    Start();
    CRMPeer a, b;
    ASSERT_TRUE(OpenSession(a, "a"));
    ASSERT_TRUE(OpenSession(b, "b"));
    Register(a, {"db.dev.grp.a"}, {1});  // registered or not, both get events
    auto list = std::make_shared<EventList>(1);
    (*list)[0].device = "锅炉";
    (*list)[0].json = "{\"unit\":\"锅炉\"}";
    server->OnEventBatch(list);
    for (CRMPeer* peer : {&a, &b}) {
        RMMessage m;
        ASSERT_TRUE(Receive(*peer, kRMEvents, m));
        std::vector<RMEvent> events;
        CFSArchive in = PayloadReader(m.payload);
        ASSERT_EQ(DecodeEventBatch(in, events), DecodeStatus::kOk);
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(FromGbk(events[0].device), "锅炉");
        EXPECT_EQ(FromGbk(events[0].json), "{\"unit\":\"锅炉\"}");
    }
}

TEST_F(RMServer, DamagedInputCostsNothingButTheDamage) {
    Start();
    CRMPeer peer;
    ASSERT_TRUE(OpenSession(peer, "robust"));
    rmtest::Bytes huge_length = rmtest::Frame(0, {});
    huge_length[7] = 0x01;  // length word 0x01000018: above 8 MiB
    const rmtest::Bytes bomb =
        rmtest::CompressedFrame(kRMRegister, rmtest::Bytes(64, 0), 0x7FFFFFF0);
    rmtest::Bytes garbage(5000);
    for (size_t i = 0; i < garbage.size(); ++i) garbage[i] = static_cast<uint8_t>(i * 31 + 7);
    for (const rmtest::Bytes& bad : {garbage, huge_length, bomb}) {
        ASSERT_TRUE(peer.SendBytes(bad));
        peer.Send(kRMKeepAlive, nullptr, 0);
        RMMessage m;
        ASSERT_TRUE(Receive(peer, kRMKeepAliveAnswer, m));
        EXPECT_EQ(m.seq, 0u);
    }
    EXPECT_EQ(server->session_count(), 1u);
    // A registration that states more entries than it holds leaves the old one in place.
    Register(peer, {"db.dev.grp.a"}, {1});
    CFSArchive lie = Payload();
    lie.WriteString("");
    lie.WriteI32(0);
    lie.WriteI32(0);
    lie.WriteI32(100000000);
    peer.Send(kRMRegister, lie);
    EXPECT_TRUE(Serve([&] { return Logged("RMClient", "Register request refused"); }));
    EXPECT_EQ(server->FindSession("robust")->registrations().size(), 1u);
}

TEST_F(RMServer, ApplyLeavesRegistrationsWithoutTagsAndAnswersCarryTheNewVersion) {
    Start();
    CRMPeer peer;
    ASSERT_TRUE(OpenSession(peer, "apply"));
    Register(peer, {"db.dev.grp.a"}, {1});
    db.ClearIndex();  // what an apply does before it loads the new model
    db.dbver = 4;
    db.BuildIndex();
    EXPECT_TRUE(writable->subscriptions.empty());
    SetValue(*writable, 1);
    EXPECT_TRUE(NothingOf(peer, kRMDataPage));
    int32_t dbver = 0;
    auto entries = SnapshotOf(this, peer, &dbver);
    EXPECT_EQ(dbver, 4);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_FALSE(entries[0].valid);
    SendWrite(peer, 0, 1.0);
    EXPECT_TRUE(
        Serve([&] { return Logged("RMClient", "IoWrite failed. invalid item:db.dev.grp.a"); }));
    EXPECT_EQ(Register(peer, {"db.dev.grp.a"}, {1}).dbver, 4);
}

// 64 sessions exist; waiting connections never keep a client out; a known key gets its session
// back; a new key takes the place of a session whose client has been gone over 10 minutes.
TEST_F(RMServer, AFullSessionTableStillServesKnownClientsAndReclaimsLongGoneOnes) {
    Start();
    std::vector<std::unique_ptr<CRMPeer>> peers;
    for (size_t i = 0; i < CRMClientMgr::kMaxSessions; ++i) {
        peers.push_back(std::make_unique<CRMPeer>());
        ASSERT_TRUE(OpenSession(*peers.back(), "k" + std::to_string(i))) << i;
    }
    // Idle connections wait in check-in meanwhile (as many as one address may hold).
    std::vector<CRMPeer> idle(CRMClientMgr::kMaxCheckinsPerPeer);
    for (size_t i = 0; i < idle.size(); ++i) {
        ASSERT_TRUE(idle[i].Connect("127.0.0.1", port));
        // Taken in before the backlog fills.
        ASSERT_TRUE(Serve([&] { return server->checkin_count() == i + 1; }));
    }

    CRMPeer stranger;
    ASSERT_TRUE(Connect(stranger));
    SendLogin(stranger, 1, "new");
    EXPECT_TRUE(ClosedByServer(stranger));
    RMMessage m;
    EXPECT_FALSE(stranger.Take(kRMLogin, m)) << "refused without a login answer";
    EXPECT_TRUE(Logged("RMClient", "断开客户端. 超过64个限制."));

    CRMPeer known;
    ASSERT_TRUE(OpenSession(known, "k5"));
    EXPECT_TRUE(ClosedByServer(*peers[5]));

    // A session that registered is kept for its client's return.
    Register(*peers[7], {"db.dev.grp.a"}, {1});
    peers[7]->Close();
    ASSERT_TRUE(Serve([&] { return !server->FindSession("k7")->connected(); }));
    clock.Advance(600 * 1000);  // not yet more than 10 minutes
    CRMPeer early;
    ASSERT_TRUE(Connect(early));
    SendLogin(early, 1, "new");
    EXPECT_TRUE(ClosedByServer(early));
    // The idle check-ins have been closed at their log-in deadline; the session still serves.
    EXPECT_EQ(server->checkin_count(), 0u);
    clock.Advance(1000);
    CRMPeer late;
    ASSERT_TRUE(OpenSession(late, "new"));
    EXPECT_EQ(server->session_count(), CRMClientMgr::kMaxSessions);
    EXPECT_EQ(server->FindSession("k7"), nullptr);
    Register(late, {"db.dev.grp.a"}, {1});
    SetValue(*writable, 77);
    ASSERT_TRUE(Receive(late, kRMDataPage, m));
    EXPECT_EQ(PageRecords(m).at(0).number.i32, 77);
}

TEST_F(RMServer, APortOfZeroOrLessSwitchesTheServerOffAndANewPortTakesEffectAtTheNextTick) {
    for (int port_setting : {0, -5}) {
        server = std::make_unique<CRMClientMgr>(db, loop, RMServerOptions{port_setting, false});
        server->Tick();
        EXPECT_FALSE(server->listening()) << port_setting;
    }
    // The settings name a port: the next tick listens there, and a client is served.
    Start();
    const int old_port = port;
    CRMPeer session;
    ASSERT_TRUE(OpenSession(session, "stays"));
    server->CloseListener(-1);
    server->Tick();
    EXPECT_FALSE(server->listening());
    CRMPeer refused;
    EXPECT_FALSE(refused.Connect("127.0.0.1", old_port));
    server->CloseListener(old_port);
    server->Tick();
    ASSERT_TRUE(server->listening());
    EXPECT_EQ(server->local_port(), old_port);
    CRMPeer again;
    ASSERT_TRUE(OpenSession(again, "stays"));  // the session outlived the listener
    EXPECT_EQ(server->session_count(), 1u);
}

// The page number runs 1 .. 65535 and then starts again at 1, never 0.
TEST(RMSession, PageNumbersWrapToOne) {
    CDb db("/p");
    CRMIoThread io;
    RMSessionContext context{&db, nullptr, &io};
    CRMClient session(context, 1, "key");
    CDbTag tag;
    RMRegistration entry;
    entry.wanted_kind = kRMWantInt32;
    std::vector<uint16_t> seen;
    for (int i = 0; i < 65536; ++i) {
        session.OnTagChanged(tag, entry);
        session.Step();
        if (i >= 65533) seen.push_back(session.page_number());
        if (i % 512 == 0) GeneralLogQueue().TakeAll();
    }
    EXPECT_EQ(seen, (std::vector<uint16_t>{65535, 1, 2}));
}

// A page that grows beyond 2 MiB within one tick is dropped whole and a new one begins.
TEST(RMSession, AnOversizedPageIsDroppedWhole) {
    CDb db("/p");
    CRMIoThread io;
    RMSessionContext context{&db, nullptr, &io};
    CRMClient session(context, 1, "key");
    CDbTag tag;
    RMRegistration entry;
    entry.wanted_kind = kRMWantInt64;  // 24 bytes a record
    GeneralLogQueue().TakeAll();
    const int records = CRMClient::kMaxPageBytes / 24 + 10;
    for (int i = 0; i < records; ++i) session.OnTagChanged(tag, entry);
    bool logged = false;
    for (const LogRecord& r : GeneralLogQueue().TakeAll())
        logged |=
            r.source == "RMClient" && r.content.rfind("Send buff too big. Lost:2048KB", 0) == 0;
    EXPECT_TRUE(logged);
    EXPECT_EQ(session.page_number(), 2) << "the first page went, the second holds the rest";
}

// With a shared key a login without it is answered -101, logged and closed, and the catalogue
// waits for a login; with the key the client gets in. A write the server's access refuses comes
// back at once with the refusal as its result, reaches no link and is audited with the session.
TEST_F(RMServer, SharedKeyAtLoginAndWritesTheAccessRefuses) {
    testing::AuditTrail trail;
    RMServerOptions options{0, true};
    options.access.write_prefixes = "Dev.Grp.B";
    options.key = "s3cret";
    Start(options);
    CRMPeer stranger;
    ASSERT_TRUE(Connect(stranger));
    RMMessage m;
    stranger.Send(kRMConfiguration, nullptr, 0);
    ASSERT_TRUE(Receive(stranger, kRMLogin, m));
    EXPECT_EQ(LoginResult(m), kRMLoginNotFirst);
    login_key = "s3cre";
    EXPECT_EQ(Login(stranger, 1, "stranger"), kRMLoginKeyRefused);
    EXPECT_TRUE(ClosedByServer(stranger));
    EXPECT_TRUE(
        Logged("RMClient", "RMServo: login refused, wrong or missing key. Addr=127.0.0.1:"));
    for (const LogRecord& r : log) EXPECT_EQ(r.content.find("s3cre"), std::string::npos);

    login_key = "s3cret";
    CRMPeer peer;
    ASSERT_TRUE(OpenSession(peer, "writer"));
    Register(peer, {"db.dev.grp.a"}, {2});
    SendWrite(peer, 0, 12.5);
    ASSERT_TRUE(Receive(peer, kRMWrite, m));
    RMWriteRecord answer;
    CFSArchive in = PayloadReader(m.payload);
    ASSERT_EQ(DecodeRMWriteRecord(in, answer), DecodeStatus::kOk);
    EXPECT_EQ(answer.result, kIoWriteNotInList);
    EXPECT_EQ(answer.result_text, "IoWrite failed. tag not in the channel's write list.");
    EXPECT_EQ(answer.correlation_key, "corr");
    EXPECT_TRUE(link->writes.empty());
    EXPECT_EQ(trail.Count({"\"channel\":\"RM\",\"peer\":\"127.0.0.1:", "\"identity\":\"writer\"",
                           "\"tag\":\"Dev.Grp.A\"", "\"new\":12.5,\"result\":-4"}),
              1u);
}

TEST_F(RMServer, AClientOutsideTheAllowListIsClosedBeforeItsLogin) {
    RMServerOptions options{0, true};
    options.access.allow = "10.0.0.0/8";
    Start(options);
    CRMPeer peer;
    ASSERT_TRUE(peer.Connect("127.0.0.1", port));
    EXPECT_TRUE(ClosedByServer(peer));
    EXPECT_EQ(server->checkin_count(), 0u);
    EXPECT_TRUE(
        Logged("RMClient", "connection from 127.0.0.1 refused (not in the address allow-list)"));
}

}  // namespace
}  // namespace kestrel
