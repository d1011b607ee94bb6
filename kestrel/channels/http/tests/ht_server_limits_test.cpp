// The HTTP server against hostile and clumsy peers on 127.0.0.1, driven by the test thread:
// stopping while requests keep arriving, the whole-request deadline on a stepped clock, the cap
// per peer address, and the bounds on bodies.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "kestrel/channels/http/ht_server.h"
#include "kestrel/channels/http/tests/test_support.h"
#include "kestrel/core/sys_clock.h"

namespace kestrel::httest {
namespace {

// Parks every request to "/park"; answers any other with the size of its body.
class Handler : public CHTServer::IHandler {
  public:
    bool OnRequest(HtExchange& exchange, HtAnswer& answer) override {
        ++requests;
        if (exchange.path == "/park") {
            parked.push_back(&exchange);
            return false;
        }
        answer = HtAnswer{200, HtContent::kPlain, "body " + std::to_string(exchange.body.size())};
        return true;
    }
    int requests = 0;
    std::vector<HtExchange*> parked;
};

std::string Status(const std::string& answer) {
    return answer.substr(0, 12);
}

class HtServerLimitsTest : public ::testing::Test {
  protected:
    void SetUp() override { CSysClock::SetSource(&clock_); }
    void TearDown() override {
        server_.reset();
        for (int fd : fds_) close(fd);
        CSysClock::SetSource(nullptr);
    }
    void Start(HtServerLimits limits = {}) {
        server_ = std::make_unique<CHTServer>(handler_, limits);
        ASSERT_EQ(server_->Listen("127.0.0.1", 0), 0);
    }
    int Connect(const char* source = "127.0.0.1") {
        const int fd = RawConnect(server_->port(), source);
        EXPECT_GE(fd, 0);
        fds_.push_back(fd);
        return fd;
    }
    // Runs the server until `done`, at most 2000 turns.
    template <typename F>
    bool PumpUntil(F&& done) {
        for (int i = 0; i < 2000; ++i) {
            if (done()) return true;
            server_->Run(5);
        }
        return done();
    }
    // Runs the server until the peer ended `fd`; what it sent before.
    std::string AnswerOf(int fd) {
        std::string text;
        bool closed = false;
        EXPECT_TRUE(PumpUntil([&] {
            text += ReadNow(fd, closed);
            return closed;
        })) << "still open after: "
            << text;
        return text;
    }
    // Runs the server until `fd` received `what`.
    bool Receives(int fd, const std::string& what) {
        std::string text;
        bool closed = false;
        return PumpUntil([&] {
            text += ReadNow(fd, closed);
            return text.find(what) != std::string::npos;
        });
    }
    // A few turns of the server; true when `fd` is still open afterwards.
    bool StillOpen(int fd) {
        bool closed = false;
        for (int i = 0; i < 10 && !closed; ++i) {
            server_->Run(5);
            ReadNow(fd, closed);
        }
        return !closed;
    }

    CManualClock clock_;
    Handler handler_;
    std::unique_ptr<CHTServer> server_;
    std::vector<int> fds_;
};

const std::string kPark = "POST /park HTTP/1.1\r\nHost: t\r\nContent-Length: 1\r\n\r\n";

// A request that completes while the server stops must be refused, not parked: the library
// aborts the process when it is stopped with a parked connection.
TEST_F(HtServerLimitsTest, StopRefusesWhatArrivesWhileStoppingAndParksNothing) {
    Start();
    const int first = Connect();
    SendText(first, kPark + "x");
    ASSERT_TRUE(PumpUntil([&] { return server_->parked() == 1; }));
    const int second = Connect();
    SendText(second, kPark);  // headers now, the last byte as the server stops
    ASSERT_TRUE(PumpUntil([&] { return server_->connections() == 2; }));
    for (int i = 0; i < 5; ++i) server_->Run(5);
    SendText(second, "x");
    server_->Stop();

    bool closed = false;
    EXPECT_EQ(Status(ReadNow(first, closed)), "HTTP/1.1 503");
    EXPECT_EQ(Status(ReadNow(second, closed)), "HTTP/1.1 503");
    EXPECT_EQ(handler_.requests, 1);
}

TEST_F(HtServerLimitsTest, ARequestMustBeCompleteWithinTheDeadlineWhateverItsPace) {
    Start();
    const uint64_t deadline = HtServerLimits::kRequestDeadlineMs;
    const int slow = Connect();
    const int parked = Connect();
    SendText(slow, "GET /data HTTP/1.1\r\n");
    SendText(parked, "GET /park HTTP/1.1\r\nHost: t\r\n\r\n");
    ASSERT_TRUE(PumpUntil([&] { return server_->parked() == 1 && server_->connections() == 2; }));

    clock_.Advance(static_cast<uint32_t>(deadline - 1));
    SendText(slow, "Host: t\r\n");  // activity buys no time
    EXPECT_TRUE(StillOpen(slow));
    clock_.Advance(1);
    EXPECT_EQ(AnswerOf(slow), "");
    EXPECT_EQ(server_->overdue_closed(), 1u);

    // A complete request is not cut while it waits for its answer.
    EXPECT_TRUE(StillOpen(parked));
    server_->Answer(*handler_.parked[0], HtAnswer{200, HtContent::kPlain, "late"});
    EXPECT_TRUE(Receives(parked, "late"));
    EXPECT_TRUE(StillOpen(parked));  // turns in which the library ends the request
    // The kept-alive connection's next request has a deadline of its own.
    clock_.Advance(static_cast<uint32_t>(deadline - 1));
    EXPECT_TRUE(StillOpen(parked));
    clock_.Advance(1);
    EXPECT_EQ(AnswerOf(parked), "");
}

TEST_F(HtServerLimitsTest, OnePeerAddressHoldsOnlyItsShareOfTheConnections) {
    HtServerLimits limits;
    limits.max_connections = 8;
    limits.max_connections_per_peer = 2;
    Start(limits);
    Connect("127.0.0.2");
    Connect("127.0.0.2");
    ASSERT_TRUE(PumpUntil([&] { return server_->connections() == 2; }));
    const std::string get = "GET /data HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n";
    const int third = Connect("127.0.0.2");
    SendText(third, get);
    EXPECT_EQ(AnswerOf(third), "");
    const int other_host = Connect("127.0.0.3");
    SendText(other_host, get);
    EXPECT_EQ(Status(AnswerOf(other_host)), "HTTP/1.1 200");
    EXPECT_EQ(handler_.requests, 1);
}

TEST_F(HtServerLimitsTest, BodiesShareOneBudgetAndOversizedOnesAreRefusedAtTheHeaders) {
    HtServerLimits limits;
    limits.max_body = 64 * 1024;
    limits.max_buffered_bodies = 100 * 1024;
    Start(limits);
    const auto head = [](size_t length) {
        return "POST /set HTTP/1.1\r\nHost: t\r\nConnection: close\r\nContent-Length: " +
               std::to_string(length) + "\r\n\r\n";
    };
    const std::string part(60000, 'a');
    const int first = Connect();
    SendText(first, head(60001) + part);
    ASSERT_TRUE(PumpUntil([&] { return server_->buffered_bytes() >= 60000; }));
    const int second = Connect();
    SendText(second, head(60001) + part);
    // Refused, and answered once its body is complete; what came meanwhile was dropped.
    ASSERT_TRUE(PumpUntil([&] { return server_->budget_refused() == 1; }));
    SendText(second, "a");
    EXPECT_EQ(Status(AnswerOf(second)), "HTTP/1.1 503");
    EXPECT_LT(server_->buffered_bytes(), 64u * 1024 + 1);

    SendText(first, "a");
    EXPECT_NE(AnswerOf(first).find("body 60001"), std::string::npos);
    EXPECT_EQ(server_->buffered_bytes(), 0u);

    const int declared_too_large = Connect();
    SendText(declared_too_large, head(limits.max_body + 1));
    EXPECT_EQ(Status(AnswerOf(declared_too_large)), "HTTP/1.1 413");
    EXPECT_EQ(handler_.requests, 1);
}

}  // namespace
}  // namespace kestrel::httest
