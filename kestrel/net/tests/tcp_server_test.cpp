// CTcpServer on 127.0.0.1, driven by a CPollLoop stepped on the test thread and a manual clock:
// the accept burst, the connection limit and making room at it, reads handed over as they come,
// the idle close, the listen retry, whole sends, queued output for a peer that does not read,
// and a queue that overflows.
#include "kestrel/net/tcp_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "common/platform/unique_fd.h"
#include "kestrel/core/log.h"
#include "kestrel/core/main_loop.h"
#include "kestrel/core/sys_clock.h"

namespace kestrel {
namespace {

using Bytes = std::vector<uint8_t>;
using Closes = std::vector<std::pair<int, TcpCloseReason>>;  // connection number, reason
using platform::UniqueFd;

// The host's own data beside the socket: the accept order.
struct NumberedConnection : CTcpConnection {
    int number = 0;
};

int Number(const CTcpConnection& c) {
    return static_cast<const NumberedConnection&>(c).number;
}

struct Host : ITcpServerHost {
    std::unique_ptr<CTcpConnection> NewConnection() override {
        return std::make_unique<NumberedConnection>();
    }
    void OnListen(TcpListenResult result) override { listens.push_back(result); }
    void OnAcceptFailed(int error) override { accept_errors.push_back(error); }
    void OnRefused(const std::string& address, int, int) override { refused.push_back(address); }
    void OnAccepted(CTcpConnection& c) override {
        static_cast<NumberedConnection&>(c).number = ++accepted;
        peers.push_back(c.peer_address());
    }
    bool OnReceived(CTcpConnection& c, const uint8_t* data, size_t length) override {
        reads[Number(c)].emplace_back(data, data + length);
        return Number(c) != ignored;
    }
    void OnClosed(CTcpConnection& c, TcpCloseReason reason) override {
        EXPECT_TRUE(c.closed());
        closed.emplace_back(Number(c), reason);
    }
    void OnDropped(CTcpConnection& c) override { dropped.push_back(Number(c)); }
    void OnEvicted(CTcpConnection& c) override {
        EXPECT_TRUE(c.closed());
        evicted.push_back(Number(c));
    }

    // Every block received, by connection number.
    Bytes Received(int number) const {
        Bytes all;
        auto it = reads.find(number);
        if (it == reads.end()) return all;
        for (const Bytes& b : it->second) all.insert(all.end(), b.begin(), b.end());
        return all;
    }

    std::vector<TcpListenResult> listens;
    std::vector<int> accept_errors;
    std::vector<std::string> refused, peers;
    int accepted = 0;
    int ignored = 0;  // reads of this connection do not count as activity
    std::map<int, std::vector<Bytes>> reads;
    Closes closed;
    std::vector<int> dropped, evicted;
};

class Client {
  public:
    explicit Client(int port, int receive_buffer = 0) : fd_(socket(AF_INET, SOCK_STREAM, 0)) {
        if (receive_buffer > 0)
            setsockopt(fd_.Get(), SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<uint16_t>(port));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = connect(fd_.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    }
    bool connected() const { return connected_; }
    void Send(const Bytes& bytes) {
        ASSERT_EQ(send(fd_.Get(), bytes.data(), bytes.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(bytes.size()));
    }
    // Reads exactly n bytes (fewer on end of stream or after 10 s without data).
    Bytes Receive(size_t n) {
        Bytes out(n);
        size_t got = 0;
        while (got < n) {
            pollfd p{fd_.Get(), POLLIN, 0};
            if (poll(&p, 1, 10000) <= 0) break;
            const ssize_t r = recv(fd_.Get(), out.data() + got, n - got, 0);
            if (r <= 0) break;
            got += static_cast<size_t>(r);
        }
        out.resize(got);
        return out;
    }
    // True once the server has closed the connection (everything it sent is read first).
    bool PeerClosed() {
        char buffer[4096];
        for (;;) {
            pollfd p{fd_.Get(), POLLIN, 0};
            if (poll(&p, 1, 10000) <= 0) return false;
            const ssize_t r = recv(fd_.Get(), buffer, sizeof buffer, MSG_DONTWAIT);
            if (r == 0) return true;
            if (r < 0) return errno == ECONNRESET;
        }
    }
    void Close() { fd_.Reset(); }

  private:
    UniqueFd fd_;
    bool connected_ = false;
};

Bytes Pattern(size_t n) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 7 + i / 251);
    return b;
}

class TcpServerTest : public ::testing::Test {
  protected:
    TcpServerTest() { CSysClock::SetSource(&clock); }
    ~TcpServerTest() override {
        server.reset();
        CSysClock::SetSource(nullptr);
    }

    void Open(TcpServerOptions options) {
        server = std::make_unique<CTcpServer>(host, loop, std::move(options));
        server->Start();
    }
    // Listens on an ephemeral port of 127.0.0.1; returns the port.
    int Listen(size_t max_connections = 0, uint64_t idle_sec = 0, bool evict_idlest = false) {
        Open(TcpServerOptions{0, "127.0.0.1", max_connections, idle_sec, evict_idlest});
        EXPECT_EQ(host.listens, std::vector<TcpListenResult>{TcpListenResult::kListening});
        return server->local_port();
    }
    // Steps the loop until `done` holds; false when it never does (the bound is generous and
    // only there so that a fault ends the test instead of hanging it).
    bool RunUntil(const std::function<bool()>& done) {
        for (int i = 0; i < 1000 && !done(); ++i) loop.RunOnce(10);
        return done();
    }
    CTcpConnection& Connection(size_t i) { return *server->connections().at(i); }

    CManualClock clock;
    CPollLoop loop;
    Host host;
    std::unique_ptr<CTcpServer> server;
};

TEST_F(TcpServerTest, OneReadinessAcceptsABurstAndTheLimitCountsOnlyOpenConnections) {
    const int port = Listen(/*max_connections=*/2);
    Client a(port), b(port), c(port);
    ASSERT_TRUE(a.connected() && b.connected() && c.connected());
    loop.RunOnce(10000);  // all three are waiting: one pass of the loop takes them all
    EXPECT_EQ(host.accepted, 2);
    EXPECT_EQ(host.refused, std::vector<std::string>{"127.0.0.1"});
    EXPECT_EQ(host.peers, (std::vector<std::string>{"127.0.0.1", "127.0.0.1"}));
    EXPECT_TRUE(c.PeerClosed());
    EXPECT_FALSE(Connection(0).closed());

    a.Close();
    ASSERT_TRUE(RunUntil([&] { return !host.closed.empty(); }));
    EXPECT_EQ(host.closed, (Closes{{1, TcpCloseReason::kPeerClosed}}));
    EXPECT_EQ(server->connection_count(), 2u);  // closed, but not dropped before the next step
    EXPECT_EQ(server->open_count(), 1u);

    Client d(port);  // the closed one no longer counts against the limit
    ASSERT_TRUE(RunUntil([&] { return host.accepted == 3; }));
    EXPECT_EQ(host.refused.size(), 1u);
    server->Step();
    EXPECT_EQ(host.dropped, std::vector<int>{1});
    ASSERT_EQ(server->connection_count(), 2u);
    EXPECT_EQ(Number(Connection(0)), 2);
    EXPECT_EQ(Number(Connection(1)), 3);
    EXPECT_EQ(host.closed.size(), 1u);  // dropping is not a second close
}

TEST_F(TcpServerTest, AtTheLimitTheIdlestConnectionMakesRoomSilentOnesFirst) {
    const int port = Listen(/*max_connections=*/2, 0, /*evict_idlest=*/true);
    Client a(port);
    ASSERT_TRUE(RunUntil([&] { return host.accepted == 1; }));
    clock.Advance(1000);
    a.Send({1});
    ASSERT_TRUE(RunUntil([&] { return host.reads.size() == 1; }));
    clock.Advance(1000);
    Client b(port);
    ASSERT_TRUE(RunUntil([&] { return host.accepted == 2; }));

    // b was accepted after a's last read but never sent anything: b goes, a has shown itself
    // a client.
    clock.Advance(1000);
    Client c(port);
    ASSERT_TRUE(RunUntil([&] { return host.accepted == 3; }));
    EXPECT_EQ(host.evicted, std::vector<int>{2});
    EXPECT_TRUE(b.PeerClosed());
    EXPECT_TRUE(host.refused.empty());

    clock.Advance(1000);
    c.Send({2});  // now both have spoken: the one whose last read is oldest goes
    ASSERT_TRUE(RunUntil([&] { return host.reads.size() == 2; }));
    Client d(port);
    ASSERT_TRUE(RunUntil([&] { return host.accepted == 4; }));
    EXPECT_EQ(host.evicted, (std::vector<int>{2, 1}));
    EXPECT_TRUE(a.PeerClosed());
    EXPECT_TRUE(host.closed.empty());  // making room is told by OnEvicted alone
    EXPECT_EQ(server->open_count(), 2u);
    server->Step();
    EXPECT_EQ(host.dropped, (std::vector<int>{1, 2}));
}

TEST_F(TcpServerTest, BytesAreHandedOverAsTheyArriveOneReadPerReadiness) {
    const int port = Listen();
    Client slow(port), fast(port);
    ASSERT_TRUE(RunUntil([&] { return host.accepted == 2; }));

    slow.Send({1, 2, 3, 4, 5});  // a part of something; the rest never comes
    fast.Send({9, 8, 7});
    ASSERT_TRUE(RunUntil([&] { return host.reads[1].size() == 1 && host.reads[2].size() == 1; }));
    EXPECT_EQ(host.reads[1][0], (Bytes{1, 2, 3, 4, 5}));
    EXPECT_EQ(host.reads[2][0], (Bytes{9, 8, 7}));
    fast.Send({6});
    ASSERT_TRUE(RunUntil([&] { return host.reads[2].size() == 2; }));
    EXPECT_EQ(host.reads[2][1], Bytes{6});

    // More than one read can take arrives in pieces, whole and in order.
    const Bytes big = Pattern(3 * kTcpReceiveSize);
    fast.Send(big);
    loop.RunOnce(10000);
    EXPECT_EQ(host.reads[2].size(), 3u);  // one read for this pass, however much is waiting
    ASSERT_TRUE(RunUntil([&] { return host.Received(2).size() == 4 + big.size(); }));
    for (const Bytes& block : host.reads[2]) EXPECT_LE(block.size(), kTcpReceiveSize);
    const Bytes all = host.Received(2);
    EXPECT_TRUE(std::equal(big.begin(), big.end(), all.begin() + 4));
    EXPECT_EQ(host.reads[1].size(), 1u);
}

TEST_F(TcpServerTest, IdleConnectionsCloseAfterTheirTimeWithoutCountedActivity) {
    const int port = Listen(0, /*idle_sec=*/60);
    Client silent(port), busy(port), chatty(port);
    ASSERT_TRUE(RunUntil([&] { return host.accepted == 3; }));
    host.ignored = 3;  // chatty sends, but what it sends does not count as activity

    clock.Advance(30000);
    busy.Send({1});
    chatty.Send({1});
    ASSERT_TRUE(RunUntil([&] { return host.reads.size() == 2; }));
    clock.Advance(30000);  // 60 s after the accept: not more than the limit yet
    server->Step();
    EXPECT_TRUE(host.closed.empty());

    clock.Advance(1000);
    server->Step();
    EXPECT_EQ(host.closed, (Closes{{1, TcpCloseReason::kIdle}, {3, TcpCloseReason::kIdle}}));
    EXPECT_TRUE(host.dropped.empty());  // closed and dropped by the same step
    EXPECT_EQ(server->connection_count(), 1u);
    EXPECT_TRUE(silent.PeerClosed());
    EXPECT_TRUE(chatty.PeerClosed());

    clock.Advance(29000);  // busy: 60 s after its read
    server->Step();
    EXPECT_EQ(server->connection_count(), 1u);
    clock.Advance(1000);
    server->Step();
    EXPECT_EQ(server->connection_count(), 0u);
    EXPECT_TRUE(busy.PeerClosed());
}

TEST_F(TcpServerTest, AFailedListenIsRetriedEvery30SecondsUntilShutdown) {
    // Hold a port so that the first attempt fails.
    UniqueFd holder(socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(holder.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(listen(holder.Get(), 1), 0);
    socklen_t len = sizeof addr;
    getsockname(holder.Get(), reinterpret_cast<sockaddr*>(&addr), &len);
    const int held = ntohs(addr.sin_port);

    Open(TcpServerOptions{held, "127.0.0.1", 0, 0});
    EXPECT_EQ(host.listens, std::vector<TcpListenResult>{TcpListenResult::kBindFailed});
    server->Step();  // no second attempt in the same second
    EXPECT_EQ(host.listens.size(), 1u);
    clock.Advance(29000);
    server->Step();
    EXPECT_EQ(host.listens.size(), 1u);
    clock.Advance(1000);
    server->Step();
    EXPECT_EQ(host.listens.size(), 2u);  // still held
    EXPECT_FALSE(server->listening());

    holder.Reset();
    clock.Advance(30000);
    server->Step();
    ASSERT_EQ(host.listens.back(), TcpListenResult::kListening);
    EXPECT_EQ(server->local_port(), held);
    Client client(held);
    ASSERT_TRUE(RunUntil([&] { return host.accepted == 1; }));

    server->Shutdown();
    EXPECT_TRUE(client.PeerClosed());
    EXPECT_EQ(server->connection_count(), 0u);
    EXPECT_TRUE(host.closed.empty());  // a shutdown closes without telling
    clock.Advance(60000);
    server->Step();
    EXPECT_FALSE(server->listening());
    EXPECT_EQ(host.listens.size(), 3u);
}

// The texts of the general log queue posted since the last call.
std::vector<std::string> LoggedTexts() {
    std::vector<std::string> texts;
    for (const LogRecord& r : GeneralLogQueue().TakeAll())
        texts.push_back(r.source + " " + r.content);
    return texts;
}

TEST_F(TcpServerTest, AListenFailureIsLoggedOncePerReasonWithAddressAndPort) {
    UniqueFd holder(socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(holder.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(listen(holder.Get(), 1), 0);
    socklen_t len = sizeof addr;
    getsockname(holder.Get(), reinterpret_cast<sockaddr*>(&addr), &len);
    const int held = ntohs(addr.sin_port);
    const std::string where = "127.0.0.1:" + std::to_string(held);

    LoggedTexts();
    TcpServerOptions options{held, "127.0.0.1", 0, 0};
    options.log_name = "Test server";
    options.log_source = "Test";
    Open(options);
    EXPECT_EQ(LoggedTexts(),
              std::vector<std::string>{"Test Test server cannot listen on " + where +
                                       ": bind: Address already in use; tried again every 30 s."});
    EXPECT_EQ(server->last_listen(), (TcpListenOutcome{TcpListenResult::kBindFailed, EADDRINUSE}));
    for (int i = 0; i < 3; ++i) {  // the same failure at each retry says nothing more
        clock.Advance(30000);
        server->Step();
    }
    EXPECT_EQ(host.listens.size(), 4u);
    EXPECT_TRUE(LoggedTexts().empty());

    holder.Reset();
    clock.Advance(30000);
    server->Step();
    ASSERT_TRUE(server->listening());
    EXPECT_EQ(LoggedTexts(),
              std::vector<std::string>{"Test Test server listens on " + where + " again."});

    // A server that never listened logs nothing while it listens; one per change of reason.
    CListenReport report("Src", "Srv");
    const TcpListenOutcome in_use{TcpListenResult::kBindFailed, EADDRINUSE};
    const TcpListenOutcome denied{TcpListenResult::kBindFailed, EACCES};
    const struct {
        TcpListenOutcome outcome;
        int port;
        const char* logged;  // empty: nothing
    } steps[] = {
        {TcpListenOutcome{}, 502, ""},
        {denied, 502,
         "Src Srv cannot listen on 0.0.0.0:502: bind: Permission denied (a port below 1024 needs "
         "the capability CAP_NET_BIND_SERVICE); tried again every 30 s."},
        {denied, 502, ""},
        {in_use, 502,
         "Src Srv cannot listen on 0.0.0.0:502: bind: Address already in use; tried again every "
         "30 s."},
        {in_use, 502, ""},
        {TcpListenOutcome{TcpListenResult::kListenFailed, 0}, 502,
         "Src Srv cannot listen on 0.0.0.0:502: listen: refused by the server library; tried "
         "again every 30 s."},
        {TcpListenOutcome{TcpListenResult::kBadAddress, 0}, 502,
         "Src Srv cannot listen on 0.0.0.0:502: not an IPv4 address and port; tried again every "
         "30 s."},
        {TcpListenOutcome{}, 502, "Src Srv listens on 0.0.0.0:502 again."},
        {TcpListenOutcome{}, 502, ""},
        {in_use, 502,
         "Src Srv cannot listen on 0.0.0.0:502: bind: Address already in use; tried again every "
         "30 s."},
    };
    for (const auto& step : steps) {
        report.Note(step.outcome, "0.0.0.0", step.port);
        const std::vector<std::string> logged = LoggedTexts();
        if (step.logged[0] == '\0')
            EXPECT_TRUE(logged.empty()) << logged.front();
        else
            EXPECT_EQ(logged, std::vector<std::string>{step.logged});
    }
}

TEST_F(TcpServerTest, BindTextsDecideTheListenAddress) {
    const struct {
        const char* bind;
        int port;
        TcpListenResult result;
    } cases[] = {
        {"127.0.0.1", 0, TcpListenResult::kListening},
        {"0.0.0.0", 0, TcpListenResult::kListening},
        {"", 0, TcpListenResult::kListening},
        {"1.2.3", 0, TcpListenResult::kListening},  // too short for an address: all addresses
        {"localhost", 0, TcpListenResult::kBadAddress},
        {"127.0.0.300", 0, TcpListenResult::kBadAddress},
        {"127.0.0.1", 65536, TcpListenResult::kBadAddress},
        {"192.0.2.1", 0, TcpListenResult::kBindFailed},  // not an address of this machine
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bind);
        host.listens.clear();
        Open(TcpServerOptions{c.port, c.bind, 0, 0});
        EXPECT_EQ(host.listens, std::vector<TcpListenResult>{c.result});
        EXPECT_EQ(server->listening(), c.result == TcpListenResult::kListening);
        if (!server->listening()) continue;
        Client client(server->local_port());  // all addresses include the loopback one
        EXPECT_TRUE(RunUntil([&] { return host.accepted > 0; }));
        host.accepted = 0;
    }
}

TEST_F(TcpServerTest, ALargeAnswerLeavesWhole) {
    const int port = Listen();
    Client client(port, /*receive_buffer=*/1 << 20);
    ASSERT_TRUE(RunUntil([&] { return host.accepted == 1; }));
    // Room for the whole answer on the way, so that the send does not depend on the reader.
    const int room = 1 << 20;
    setsockopt(Connection(0).handle(), SOL_SOCKET, SO_SNDBUF, &room, sizeof room);

    const Bytes answer = Pattern(kTcpOutputLimit + 100);  // more than may wait: none does
    EXPECT_EQ(server->Send(Connection(0), answer.data(), answer.size()), TcpSendResult::kSent);
    EXPECT_EQ(client.Receive(answer.size()), answer);
    EXPECT_TRUE(host.closed.empty());
}

TEST_F(TcpServerTest, OutputForAPeerThatDoesNotReadWaitsWhileOthersAreServed) {
    const int port = Listen();
    Client stalled(port, /*receive_buffer=*/4096), other(port);
    ASSERT_TRUE(RunUntil([&] { return host.accepted == 2; }));
    const int small = 4096;
    setsockopt(Connection(0).handle(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);

    // Answers in turn until the socket holds no more: the rest waits, in order.
    const Bytes answer = Pattern(1000);
    Bytes expected;
    while (Connection(0).queued() < 8 * answer.size()) {
        ASSERT_EQ(server->Send(Connection(0), answer.data(), answer.size()), TcpSendResult::kSent);
        expected.insert(expected.end(), answer.begin(), answer.end());
        ASSERT_LT(expected.size(), kTcpOutputLimit);  // the socket took nothing at all?
    }

    // Meanwhile the other connection is read and answered at once.
    other.Send({7});
    ASSERT_TRUE(RunUntil([&] { return host.reads[2].size() == 1; }));
    EXPECT_EQ(server->Send(Connection(1), answer.data(), 10), TcpSendResult::kSent);
    EXPECT_EQ(other.Receive(10), Bytes(answer.begin(), answer.begin() + 10));

    // The stalled peer reads at last: everything arrives, whole and in order, as the loop
    // reports room.
    Bytes got;
    ASSERT_TRUE(RunUntil([&] {
        const Bytes part = stalled.Receive(std::min<size_t>(4096, expected.size() - got.size()));
        got.insert(got.end(), part.begin(), part.end());
        return got.size() == expected.size() && Connection(0).queued() == 0;
    }));
    EXPECT_EQ(got, expected);
    EXPECT_TRUE(host.closed.empty());
}

TEST_F(TcpServerTest, OutputBeyondTheLimitClosesTheConnection) {
    Open(TcpServerOptions{0, "127.0.0.1", 0, 0, false, /*output_limit=*/10000});
    Client stalled(server->local_port(), /*receive_buffer=*/4096);
    ASSERT_TRUE(RunUntil([&] { return host.accepted == 1; }));
    const int small = 4096;
    setsockopt(Connection(0).handle(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);

    const Bytes answer = Pattern(1000);
    TcpSendResult result = TcpSendResult::kSent;
    size_t sends = 0;
    for (; sends < 1000 && result == TcpSendResult::kSent; ++sends) {
        EXPECT_LE(Connection(0).queued(), 10000u);
        result = server->Send(Connection(0), answer.data(), answer.size());
    }
    EXPECT_EQ(result, TcpSendResult::kFailed);
    EXPECT_EQ(host.closed, (Closes{{1, TcpCloseReason::kSendFailed}}));
    EXPECT_EQ(Connection(0).queued(), 0u);  // its memory goes with it
    EXPECT_TRUE(stalled.PeerClosed());
}

TEST_F(TcpServerTest, ASendThatCannotFinishClosesTheConnection) {
    const int port = Listen();
    Client client(port);  // never reads
    ASSERT_TRUE(RunUntil([&] { return host.accepted == 1; }));
    const Bytes answer(64u << 20, 0x5A);  // more than the socket buffers can hold

    EXPECT_EQ(server->Send(Connection(0), answer.data(), answer.size()), TcpSendResult::kFailed);
    EXPECT_EQ(host.closed, (Closes{{1, TcpCloseReason::kSendFailed}}));
    EXPECT_EQ(server->Send(Connection(0), answer.data(), 1), TcpSendResult::kNotOpen);
    EXPECT_TRUE(client.PeerClosed());
    server->Step();
    EXPECT_EQ(host.dropped, std::vector<int>{1});
}

TEST_F(TcpServerTest, TheHostClosesOrTakesOverAConnection) {
    const int port = Listen();
    Client closed_by_host(port), taken_over(port);
    ASSERT_TRUE(RunUntil([&] { return host.accepted == 2; }));
    server->CloseConnection(Connection(0));
    EXPECT_TRUE(closed_by_host.PeerClosed());

    UniqueFd socket = server->Release(Connection(1));
    ASSERT_TRUE(socket.Valid());
    EXPECT_TRUE(Connection(1).closed());
    // The server no longer reads it: bytes stay in the socket for its new owner.
    taken_over.Send({4, 2});
    for (int i = 0; i < 5; ++i) loop.RunOnce(10);
    EXPECT_TRUE(host.reads.empty());
    uint8_t buffer[2] = {};
    pollfd p{socket.Get(), POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 10000), 1);
    ASSERT_EQ(recv(socket.Get(), buffer, sizeof buffer, 0), 2);
    EXPECT_EQ(buffer[0], 4);

    server->Step();  // both are dropped quietly: the host asked for it
    EXPECT_EQ(server->connection_count(), 0u);
    EXPECT_TRUE(host.closed.empty());
    EXPECT_EQ(host.dropped, (std::vector<int>{1, 2}));
    // The released socket still works for its new owner.
    ASSERT_EQ(send(socket.Get(), buffer, 1, MSG_NOSIGNAL), 1);
    EXPECT_EQ(taken_over.Receive(1), Bytes{4});
}

TEST_F(TcpServerTest, ADestroyedServerLeavesNothingWatched) {
    const int port = Listen();
    Client client(port);
    ASSERT_TRUE(RunUntil([&] { return host.accepted == 1; }));
    client.Send({1, 2, 3});
    server.reset();
    // A watch left behind would now run into the freed server (or a closed descriptor).
    loop.RunOnce(0);
    EXPECT_TRUE(host.reads.empty());
    EXPECT_TRUE(client.PeerClosed());
}

// A peer outside the allow-list is closed at accept: the host never sees it, nothing it sent is
// read, and the log says so once for that address however often it knocks.
TEST_F(TcpServerTest, APeerOutsideTheAllowListIsClosedAtAcceptAndLoggedOnce) {
    GeneralLogQueue().TakeAll();
    TcpServerOptions options{0, "127.0.0.1"};
    options.log_name = "Test server";
    options.log_source = "Test";
    ASSERT_TRUE(options.allow.Parse("10.0.0.0/8 fd00::/8"));
    Open(options);
    const int port = server->local_port();
    Client a(port), b(port);
    ASSERT_TRUE(a.connected() && b.connected());
    a.Send({1, 2, 3});
    loop.RunOnce(10000);  // both are waiting: one pass takes them
    EXPECT_TRUE(a.PeerClosed());
    EXPECT_TRUE(b.PeerClosed());
    EXPECT_EQ(host.accepted, 0);
    EXPECT_TRUE(host.reads.empty());
    size_t lines = 0;
    for (const LogRecord& r : GeneralLogQueue().TakeAll())
        if (r.content ==
            "Test server: connection from 127.0.0.1 refused (not in the address allow-list)")
            ++lines;
    EXPECT_EQ(lines, 1u);

    // The same server admits the loopback once the list names it.
    server.reset();
    ASSERT_TRUE(options.allow.Parse("127.0.0.0/8"));
    Open(options);
    Client c(server->local_port());
    ASSERT_TRUE(RunUntil([&] { return host.accepted == 1; }));
}

}  // namespace
}  // namespace kestrel
