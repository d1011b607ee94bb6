// The remote monitor server against hostile peers, through real sockets: resynchronisation
// bombs, inflation bombs, registrations that repeat or overflow, snapshot floods, connections
// that never log in, and a session table filled with throwaway keys.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <chrono>
#include <random>
#include <thread>

#include "kestrel/remote_monitor/rm_frame.h"
#include "kestrel/remote_monitor/rm_link.h"
#include "kestrel/remote_monitor/tests/rm_server_test_support.h"
#include "kestrel/remote_monitor/tests/rm_test_bytes.h"

namespace kestrel {
namespace {

using rmtest::Bytes;
using RMHostile = rmtest::RMServerTest;

// Every 12 bytes a candidate that passes the tail check and needs a checksum over the whole
// stated length (a length word of 10 modulo 12), none of which is right.
Bytes ResyncBomb(size_t size, uint32_t length_word) {
    rmtest::Fixture f;
    while (f.b.size() < size) f.u32(kRMMagic).u32(length_word).u32(kRMTail);
    return f.b;
}

size_t CountLogged(RMHostile& t, const std::string& text) {
    t.Logged("", "");  // moves the queue into t.log
    size_t n = 0;
    for (const LogRecord& r : t.log)
        if (r.content.find(text) != std::string::npos) ++n;
    return n;
}

TEST_F(RMHostile, ResynchronisationBombsCloseTheConnectionBeforeOrAfterLogin) {
    Start();
    static_assert((11998 + kRMLengthBias) % 12 == 0);
    CRMPeer checkin;
    ASSERT_TRUE(Connect(checkin));
    ASSERT_TRUE(checkin.SendBytes(ResyncBomb(200 * 1024, 11998)));
    EXPECT_TRUE(ClosedByServer(checkin));
    EXPECT_TRUE(Logged("RMClient", "bad frames in a row"));

    CRMPeer session;
    ASSERT_TRUE(OpenSession(session, "bomb"));
    session.SendBytes(ResyncBomb(400 * 1024, 12 * 10000 - kRMLengthBias));
    EXPECT_TRUE(ClosedByServer(session));
    // The session stays for its client's return.
    ASSERT_NE(server->FindSession("bomb"), nullptr);
    CRMPeer back;
    ASSERT_TRUE(OpenSession(back, "bomb"));
    back.Send(kRMKeepAlive, nullptr, 0);
    RMMessage m;
    EXPECT_TRUE(Receive(back, kRMKeepAliveAnswer, m));
}

// Each kind inflates only what it may carry: a keep-alive or a login that states more is
// dropped unanswered, and the connection goes on.
TEST_F(RMHostile, CompressedRequestsStatingMoreThanTheirKindCarriesAreDropped) {
    Start();
    CRMPeer checkin;
    ASSERT_TRUE(Connect(checkin));
    ASSERT_TRUE(checkin.SendBytes(rmtest::CompressedFrame(
        kRMLogin, Bytes(kRMMaxLoginPayload + 16, 0), kRMMaxLoginPayload + 16)));
    EXPECT_TRUE(Serve([&] { return Logged("RMClient", "Request dropped: kind 10000"); }));
    EXPECT_TRUE(NothingOf(checkin, kRMLogin));

    CRMPeer peer;
    ASSERT_TRUE(OpenSession(peer, "zip"));
    clock.Advance(1000);  // dropped requests are logged once a second
    peer.Send(kRMKeepAlive, Bytes(kRMMaxSmallPayload + 1, 0).data(), kRMMaxSmallPayload + 1);
    EXPECT_TRUE(Serve([&] { return Logged("RMClient", "Request dropped: kind 0 states 1025"); }));
    EXPECT_TRUE(NothingOf(peer, kRMKeepAliveAnswer));
    // A registration may be as large as the tags make it; this one is compressed too.
    const auto answer = Register(peer, {"db.dev.grp.a", "db.dev.grp.b", "db.dev.grp.c"}, {1, 1, 1});
    EXPECT_EQ(answer.handles.size(), 3u);
}

TEST(RMFrameReaderDeferred, MessagesStayCompressedUntilInflatedWithinALimit) {
    CRMDeflater deflater;
    const Bytes payload(5000, 7);
    const std::vector<uint8_t> frame =
        EncodeFrame(kRMRegister, 0, 0, payload.data(), payload.size(), deflater);
    for (const uint32_t limit : {4999u, 5000u}) {
        CRMFrameReader reader(kRMInflateWhenHandled);
        RMMessageQueue out;
        ASSERT_EQ(reader.Feed(frame.data(), frame.size(), out), 1u);
        EXPECT_TRUE(out.front().compressed);
        EXPECT_LT(out.front().payload.size(), 100u);
        EXPECT_EQ(reader.Inflate(out.front(), limit), limit == 5000u) << limit;
        if (limit == 5000u) {
            EXPECT_EQ(out.front().payload, payload);
        }
    }
}

// A session's reader checks at most kRMChecksumPerFeed bytes per feed, taken from the tick's
// budget: a long frame, good or damaged, is decided over several feeds, the later ones without
// new bytes.
TEST(RMFrameReaderBudget, ALongFrameIsCheckedOverSeveralFeeds) {
    std::mt19937 random(3);
    Bytes payload(600 * 1024);
    for (uint8_t& b : payload) b = static_cast<uint8_t>(random());
    const Bytes good = rmtest::Frame(kRMKeepAlive, payload);
    Bytes damaged = good;
    damaged[kRMHeaderSize + 1000] ^= 1;
    const Bytes after = rmtest::Frame(kRMTimeAdjust, {});
    damaged.insert(damaged.end(), after.begin(), after.end());
    const size_t feeds =
        (good.size() - kRMTrailerSize - kRMOffLength + kRMChecksumPerFeed - 1) / kRMChecksumPerFeed;
    ASSERT_GT(feeds, 2u);
    const struct {
        const char* what;
        const Bytes& bytes;
        uint32_t kind;  // of the message the last feed yields
    } cases[] = {{"good", good, kRMKeepAlive}, {"damaged", damaged, kRMTimeAdjust}};
    for (const auto& c : cases) {
        CRMFrameReader reader(kRMInflateWhenHandled);
        RMMessageQueue out;
        // Each feed has a whole tick's budget and takes kRMChecksumPerFeed of it.
        size_t budget = kRMChecksumPerTick;
        EXPECT_EQ(reader.Feed(c.bytes.data(), c.bytes.size(), out, &budget), 0u) << c.what;
        EXPECT_EQ(budget, kRMChecksumPerTick - kRMChecksumPerFeed) << c.what;
        for (size_t i = 2; i < feeds; ++i) {
            EXPECT_TRUE(reader.checking()) << c.what;
            budget = kRMChecksumPerTick;
            EXPECT_EQ(reader.Feed(nullptr, 0, out, &budget), 0u) << c.what << " feed " << i;
        }
        // A spent budget does no work at all.
        budget = 0;
        EXPECT_EQ(reader.Feed(nullptr, 0, out, &budget), 0u) << c.what;
        budget = kRMChecksumPerTick;
        ASSERT_EQ(reader.Feed(nullptr, 0, out, &budget), 1u) << c.what;
        EXPECT_FALSE(reader.checking()) << c.what;
        EXPECT_EQ(out.front().kind, c.kind) << c.what;
        if (c.kind == kRMKeepAlive) {
            EXPECT_EQ(out.front().payload, payload);
        }
    }
}

// A session goes on checking a long frame at its next turns although no more bytes come.
TEST_F(RMHostile, ALongFrameOfASessionIsAnsweredWithoutMoreBytes) {
    Start();
    CRMPeer session;
    ASSERT_TRUE(OpenSession(session, "long"));
    ASSERT_TRUE(session.SendBytes(rmtest::Frame(kRMKeepAlive, Bytes(3 * kRMChecksumPerFeed, 9))));
    RMMessage m;
    EXPECT_TRUE(Receive(session, kRMKeepAliveAnswer, m));
}

// A registration keeps each name once and at most the tags plus kRMMaxUnknownRegistrations.
TEST_F(RMHostile, RegistrationsDropRepeatedNamesAndStayWithinTheTagCount) {
    Start();
    CRMPeer peer;
    ASSERT_TRUE(OpenSession(peer, "reg"));
    const std::vector<std::string> same(5000, "db.dev.grp.a");
    auto answer = Register(peer, same, std::vector<int32_t>(same.size(), 1));
    ASSERT_EQ(answer.handles.size(), 1u);
    EXPECT_EQ(writable->subscriptions.size(), 1u);

    std::vector<std::string> many = {"db.dev.grp.a", "db.dev.grp.b"};
    for (int i = 0; i < 3000; ++i) many.push_back("nowhere." + std::to_string(i));
    answer = Register(peer, many, std::vector<int32_t>(many.size(), 1));
    EXPECT_EQ(answer.handles.size(), db.TagCount() + kRMMaxUnknownRegistrations);
    EXPECT_EQ(server->FindSession("reg")->registrations().size(), answer.handles.size());
    EXPECT_EQ(writable->subscriptions.size(), 1u);
    EXPECT_TRUE(Logged("RMClient", "entries dropped"));
    // Values still reach the kept entry.
    SetValue(*writable, 5);
    RMMessage m;
    EXPECT_TRUE(Receive(peer, kRMDataPage, m));
}

TEST(TagSubscriptions, LeavingATagKeepsTheOthersLinked) {
    CDbTag tag;
    std::vector<TagSubscription> subs(5);
    for (auto& s : subs) AttachSubscription(tag, s);
    for (const size_t gone : {1u, 4u, 0u}) {
        DetachSubscription(subs[gone]);
        DetachSubscription(subs[gone]);  // a second time is nothing
        EXPECT_EQ(subs[gone].tag, nullptr);
    }
    ASSERT_EQ(tag.subscriptions.size(), 2u);
    for (size_t i = 0; i < tag.subscriptions.size(); ++i) {
        EXPECT_EQ(tag.subscriptions[i]->slot, i);
        EXPECT_EQ(tag.subscriptions[i]->tag, &tag);
    }
    DetachSubscription(subs[2]);
    DetachSubscription(subs[3]);
    EXPECT_TRUE(tag.subscriptions.empty());
}

// A client that asks for snapshots without reading costs one waiting snapshot, not one each.
TEST_F(RMHostile, SnapshotRequestsWhileOneWaitsAreAnsweredByIt) {
    Start();
    CRMPeer peer;
    ASSERT_TRUE(OpenSession(peer, "snap"));
    std::vector<std::string> names;
    for (size_t i = 0; i < kRMMaxUnknownRegistrations; ++i)
        names.push_back("n." + std::to_string(i));
    Register(peer, names, std::vector<int32_t>(names.size(), kRMWantDouble));
    const size_t before = CountLogged(*this, "Push RTCall");
    constexpr int kRequests = 400;
    for (int i = 0; i < kRequests; ++i) peer.Send(kRMSnapshot, nullptr, 0);
    Serve([] { return false; }, 200);
    const size_t built = CountLogged(*this, "Push RTCall") - before;
    EXPECT_GE(built, 1u);
    EXPECT_LT(built, static_cast<size_t>(kRequests) / 2);
}

// A link whose client does not read refuses frames once its waiting bytes pass the bound.
TEST(RMLinkBound, WaitingBytesAreBounded) {
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    platform::UniqueFd other(fds[1]);
    CRMIoThread io;
    auto link = std::make_shared<CRMLink>(io);
    link->HandOver(platform::UniqueFd(fds[0]), "local", 0);
    auto big = std::make_shared<const std::vector<uint8_t>>(1024 * 1024, 0x55);
    int result = 0;
    size_t waiting = 0;
    for (int i = 0; i < 32 && result != kRMFrameOverflow; ++i) {
        RMOutFrame frame;
        frame.shared = big;
        result = link->QueueFrame(std::move(frame), waiting);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_EQ(result, kRMFrameOverflow);
    EXPECT_LE(link->waiting_bytes(), CRMLink::kMaxWaitingBytes);
    link->Stop();
    io.Stop();
}

// The log-in deadline runs from the accept; keep-alives do not move it.
TEST_F(RMHostile, AConnectionThatDoesNotLogInIsClosedAtItsDeadline) {
    Start();
    CRMPeer peer;
    ASSERT_TRUE(Connect(peer));
    RMMessage m;
    for (uint64_t t = 0; t + 5 <= CRMClientMgr::kLoginDeadlineSec; t += 5) {
        clock.Advance(5000);
        peer.Send(kRMKeepAliveAnswer, nullptr, 0);
        ASSERT_TRUE(Receive(peer, kRMKeepAliveAnswer, m)) << t;
    }
    clock.Advance(CRMClientMgr::kLoginDeadlineSec * 1000 % 5000 + 1000);
    EXPECT_TRUE(ClosedByServer(peer));
    EXPECT_TRUE(Logged("RMClient", "no login within"));
}

// One address holds at most kMaxCheckinsPerPeer waiting connections: its oldest make room.
TEST_F(RMHostile, OneAddressHoldsABoundedNumberOfWaitingConnections) {
    Start();
    std::vector<CRMPeer> peers(CRMClientMgr::kMaxCheckinsPerPeer + 8);
    for (size_t i = 0; i < peers.size(); ++i) {
        ASSERT_TRUE(peers[i].Connect("127.0.0.1", port));
        ASSERT_TRUE(Serve([&] {
            return server->checkin_count() == std::min(i + 1, CRMClientMgr::kMaxCheckinsPerPeer);
        }));
    }
    EXPECT_TRUE(ClosedByServer(peers.front()));
    // The newest logs in.
    EXPECT_EQ(Login(peers.back(), 1, "late"), kRMLoginOk);
}

// Before the log-in a frame is small: a header stating a large one is garbage, and the login
// that follows it is answered rather than swallowed.
TEST_F(RMHostile, ALargeFrameBeforeLoginIsGarbage) {
    Start();
    CRMPeer peer;
    ASSERT_TRUE(Connect(peer));
    rmtest::Fixture header;
    header.u32(kRMMagic).u32(200 * 1024);
    ASSERT_TRUE(peer.SendBytes(header.b));
    EXPECT_EQ(Login(peer, 1, "small"), kRMLoginOk);
}

// A throwaway key whose client left without registering gives its place at once; refusals are
// logged once a minute.
TEST_F(RMHostile, ThrowawaySessionsGiveWayAndRefusalsAreLoggedOnceAMinute) {
    Start();
    std::vector<std::unique_ptr<CRMPeer>> peers;
    for (size_t i = 0; i < CRMClientMgr::kMaxSessions; ++i) {
        peers.push_back(std::make_unique<CRMPeer>());
        ASSERT_TRUE(OpenSession(*peers.back(), "t" + std::to_string(i))) << i;
        Register(*peers.back(), {"db.dev.grp.a"}, {1});
    }
    for (int i = 0; i < 3; ++i) {
        CRMPeer refused;
        ASSERT_TRUE(Connect(refused));
        SendLogin(refused, 1, "r" + std::to_string(i));
        EXPECT_TRUE(ClosedByServer(refused));
    }
    EXPECT_EQ(CountLogged(*this, "超过64个限制"), 1u);

    // A place taken from a client gone over 10 minutes, by a client that never registers and
    // leaves: the next newcomer has its place at once.
    peers[1]->Close();
    ASSERT_TRUE(Serve([&] { return !server->FindSession("t1")->connected(); }));
    clock.Advance(601 * 1000);
    CRMPeer unregistered;
    ASSERT_TRUE(OpenSession(unregistered, "empty"));
    unregistered.Close();
    ASSERT_TRUE(Serve([&] { return !server->FindSession("empty")->connected(); }));
    CRMPeer next;
    ASSERT_TRUE(OpenSession(next, "next"));
    EXPECT_EQ(server->FindSession("empty"), nullptr);
    EXPECT_NE(server->FindSession("t5"), nullptr);
    CRMPeer refused_now;
    ASSERT_TRUE(Connect(refused_now));
    SendLogin(refused_now, 1, "r8");
    EXPECT_TRUE(ClosedByServer(refused_now));
    EXPECT_EQ(CountLogged(*this, "超过64个限制"), 2u);  // the minute had passed
    clock.Advance(30 * 1000);
    CRMPeer refused_later;
    ASSERT_TRUE(Connect(refused_later));
    SendLogin(refused_later, 1, "r9");
    EXPECT_TRUE(ClosedByServer(refused_later));
    EXPECT_EQ(CountLogged(*this, "超过64个限制"), 2u);
}

}  // namespace
}  // namespace kestrel
