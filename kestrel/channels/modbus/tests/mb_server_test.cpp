// The Modbus server on 127.0.0.1 with libmodbus masters (and a raw socket where a master has
// to misbehave): reads of every encoding, exceptions, writes reaching the device link and writes
// that write nothing, both block modes, frames cut across reads, a peer that does not read, the
// connection limit, and the time-outs driven by a manual clock.
#include <arpa/inet.h>
#include <errno.h>
#include <gtest/gtest.h>
#include <modbus/modbus.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <thread>

#include "common/platform/unique_fd.h"
#include "kestrel/channels/modbus/mb_channel.h"
#include "kestrel/channels/modbus/tests/encoding_cases.h"
#include "kestrel/channels/modbus/tests/test_support.h"
#include "kestrel/core/log.h"
#include "kestrel/core/main_loop.h"
#include "kestrel/core/messages.h"
#include "kestrel/core/sys_clock.h"
#include "kestrel/testing/audit_trail.h"

namespace kestrel::mbtest {
namespace {

using Bytes = std::vector<uint8_t>;
using platform::UniqueFd;

struct ModbusDeleter {
    void operator()(modbus_t* ctx) const {
        modbus_close(ctx);
        modbus_free(ctx);
    }
};
using Master = std::unique_ptr<modbus_t, ModbusDeleter>;

Bytes ReadRequest(uint16_t transaction, uint8_t unit, uint8_t function, uint16_t address,
                  uint16_t quantity) {
    return {static_cast<uint8_t>(transaction >> 8),
            static_cast<uint8_t>(transaction),
            0,
            0,
            0,
            6,
            unit,
            function,
            static_cast<uint8_t>(address >> 8),
            static_cast<uint8_t>(address),
            static_cast<uint8_t>(quantity >> 8),
            static_cast<uint8_t>(quantity)};
}

// A client that sends exactly the bytes it is given.
class RawClient {
  public:
    explicit RawClient(int port, int receive_buffer = 0) : fd_(socket(AF_INET, SOCK_STREAM, 0)) {
        if (receive_buffer > 0)
            setsockopt(fd_.Get(), SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<uint16_t>(port));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = connect(fd_.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
        const int on = 1;  // every Send leaves at once, as one block
        setsockopt(fd_.Get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    }
    bool connected() const { return connected_; }
    void Send(const Bytes& bytes) {
        ASSERT_EQ(send(fd_.Get(), bytes.data(), bytes.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(bytes.size()));
    }
    // Reads exactly n bytes (empty on end of stream or after 10 s without data).
    Bytes Receive(size_t n) {
        Bytes out(n);
        size_t got = 0;
        while (got < n) {
            pollfd p{fd_.Get(), POLLIN, 0};
            if (poll(&p, 1, 10000) <= 0) return {};
            const ssize_t r = recv(fd_.Get(), out.data() + got, n - got, 0);
            if (r <= 0) return {};
            got += static_cast<size_t>(r);
        }
        return out;
    }
    // Appends what has arrived, without waiting.
    void ReceiveAvailable(Bytes& out) {
        uint8_t buffer[16384];
        ssize_t r;
        while ((r = recv(fd_.Get(), buffer, sizeof buffer, MSG_DONTWAIT)) > 0)
            out.insert(out.end(), buffer, buffer + r);
        closed_ = r == 0;
    }
    // True when ReceiveAvailable met the end of the stream.
    bool PeerClosedNow() const { return closed_; }
    // True once the server has closed the connection.
    bool PeerClosed() {
        pollfd p{fd_.Get(), POLLIN, 0};
        if (poll(&p, 1, 10000) <= 0) return false;
        char c;
        return recv(fd_.Get(), &c, 1, MSG_DONTWAIT) == 0;
    }

  private:
    UniqueFd fd_;
    bool connected_ = false;
    bool closed_ = false;
};

// Restores the system clock source when the test ends.
struct ManualClockScope {
    ManualClockScope() { CSysClock::SetSource(&clock); }
    ~ManualClockScope() { CSysClock::SetSource(nullptr); }
    CManualClock clock;
};

class ModbusServer : public ::testing::Test {
  protected:
    void TearDown() override {
        StopServing();
        channel.Stop();
        SetMainLoop(nullptr);
    }

    // Binds and starts the channel on an ephemeral port of 127.0.0.1 and listens.
    void StartChannel(int32_t pflg) {
        t.Build();
        channel.cflg = kChannelEnabled;
        channel.pflg = pflg;
        channel.port = 0;
        channel.bind_address = "127.0.0.1";
        channel.Bind(t.db);
        channel.Start(ChannelContext{.db = &t.db, .loop = MainLoop()});
        channel.Poll();
        port = channel.listening_port();
        ASSERT_GT(port, 0);
    }

    // The gateway's arrangement on a thread of its own: a main loop that watches the sockets
    // and a Poll tick (none when tick_ms is 0).
    void Serve(int32_t pflg = 0, int tick_ms = 50) {
        SetMainLoop(&loop);
        StartChannel(pflg);
        if (tick_ms > 0) loop.AddTimer(tick_ms, [this] { channel.Poll(); });
        serving = true;
        server = std::thread([this] {
            while (serving.load()) loop.RunOnce(10);
        });
    }
    void StopServing() {
        if (!server.joinable()) return;
        serving = false;
        server.join();
    }

    Master Connect(int unit = 1) {
        Master m(modbus_new_tcp("127.0.0.1", port));
        modbus_set_slave(m.get(), unit);
        modbus_set_response_timeout(m.get(), 10, 0);
        EXPECT_EQ(modbus_connect(m.get()), 0) << modbus_strerror(errno);
        return m;
    }

    TestDb t;
    CPollLoop loop;
    CMBChannel channel;
    std::thread server;
    std::atomic<bool> serving{false};
    int port = 0;
};

std::vector<uint16_t> Registers(const Bytes& wire) {
    std::vector<uint16_t> regs;
    for (size_t i = 0; i + 1 < wire.size(); i += 2)
        regs.push_back(static_cast<uint16_t>((wire[i] << 8) | wire[i + 1]));
    return regs;
}

TEST_F(ModbusServer, MasterReadsEveryEncodingFromHoldingAndInputRegisters) {
    const auto cases = ReadCases();
    std::vector<int> addresses;
    int address = 100;
    for (const EncodingCase& c : cases) {
        addresses.push_back(address);
        for (uint16_t area : {3, 4})
            t.Add(c.name, area, static_cast<uint16_t>(address), c.encoding, c.count, 1, c.value);
        address += static_cast<int>(c.wire.size() / 2);
    }
    for (uint16_t offset : {0, 3, 15}) t.Add("bit", 3, 90, 0, offset, 1, IntValue(offset != 15));
    for (uint16_t a : {0, 2, 9}) t.Add("coil", 1, a, 1, 0, 1, IntValue(1));
    t.Add("input", 2, 1, 1, 0, 1, IntValue(1));
    Serve();

    Master m = Connect();
    std::vector<uint16_t> holding(address), input(address);
    for (int start = 90; start < address; start += 100) {
        const int n = std::min(100, address - start);
        ASSERT_EQ(modbus_read_registers(m.get(), start, n, holding.data() + start), n);
        ASSERT_EQ(modbus_read_input_registers(m.get(), start, n, input.data() + start), n);
    }
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        const auto want = Registers(cases[i].wire);
        const auto at = holding.begin() + addresses[i];
        EXPECT_EQ(std::vector<uint16_t>(at, at + static_cast<long>(want.size())), want);
        const auto in = input.begin() + addresses[i];
        EXPECT_EQ(std::vector<uint16_t>(in, in + static_cast<long>(want.size())), want);
    }
    EXPECT_EQ(holding[90], 0x0009);

    uint8_t coils[10] = {}, inputs[2] = {};
    ASSERT_EQ(modbus_read_bits(m.get(), 0, 10, coils), 10);
    EXPECT_EQ(Bytes(coils, coils + 10), (Bytes{1, 0, 1, 0, 0, 0, 0, 0, 0, 1}));
    ASSERT_EQ(modbus_read_input_bits(m.get(), 0, 2, inputs), 2);
    EXPECT_EQ(Bytes(inputs, inputs + 2), (Bytes{0, 1}));
}

TEST_F(ModbusServer, UnknownUnitAndRefusedWritesGetTheirExceptions) {
    t.Add("stopped", 3, 0);
    t.Add("readonly", 3, 1)->flags &= ~kTagWritable;
    t.Add("uncertain", 3, 2, 1, 0, 1, IntValue(0, kQualityUncertain));
    Serve(kPflgQualityGate);

    Master unit7 = Connect(7);
    uint16_t reg;
    EXPECT_EQ(modbus_read_registers(unit7.get(), 0, 1, &reg), -1);
    EXPECT_EQ(errno, EMBXSFAIL);  // exception 4

    Master m = Connect();
    EXPECT_EQ(modbus_write_register(m.get(), 0, 5), -1);  // the device's link is not running
    EXPECT_EQ(errno, EMBXILADD);                          // exception 2
    EXPECT_EQ(modbus_write_register(m.get(), 1, 5), -1);
    EXPECT_EQ(errno, EMBXILADD);
    EXPECT_EQ(modbus_write_register(m.get(), 2, 5), -1);
    EXPECT_EQ(errno, EMBXSFAIL);
    EXPECT_EQ(modbus_write_register(m.get(), 3, 5), -1);  // no tag there
    EXPECT_EQ(errno, EMBXILADD);

    StopServing();
    const CTrafficMonitor* rows = channel.monitor();
    EXPECT_TRUE(MonitorHas(rows, "IoWrite failed. opc work stopped.", kTrafficRx));
    EXPECT_TRUE(MonitorHas(rows, "IoWrite failed. tag write forbidden.", kTrafficRx));
    EXPECT_TRUE(
        MonitorHas(rows, "6号写标签:db.dev.grp.uncertain 异常. 原因:该标签质量戳为:2(非零禁止写)"));
    EXPECT_TRUE(MonitorHas(rows, "ModbusTCP: 客户端接入 ID=1{127.0.0.1:", kTrafficLink));
}

TEST_F(ModbusServer, WritesReachTheDeviceLinkAndTheirAnswersAreShown) {
    t.Add("coil", 1, 4);
    t.Add("coil_b", 1, 6);
    t.Add("s16", 3, 10, 2);
    t.Add("f32", 3, 11, 13);
    t.Add("text", 3, 13, 20, 2);
    t.StartLink();
    Serve();

    Master m = Connect();
    ASSERT_EQ(modbus_write_bit(m.get(), 4, 1), 1);
    ASSERT_EQ(modbus_write_register(m.get(), 10, 0xFFFE), 1);
    const uint8_t bits[3] = {0, 0, 1};
    ASSERT_EQ(modbus_write_bits(m.get(), 4, 3, bits), 3);
    const uint16_t regs[3] = {0x3FC0, 0x0000, 0x4142};  // 1.5, then "AB"
    ASSERT_EQ(modbus_write_registers(m.get(), 11, 3, regs), 3);

    StopServing();
    channel.Poll();  // drains the answers the link gave back
    const auto& writes = t.link->writes;
    ASSERT_EQ(writes.size(), 6u);
    EXPECT_EQ(writes[0].tag->name, "coil");
    EXPECT_EQ(writes[0].value.number.i32, 1);
    EXPECT_EQ(writes[1].tag->name, "s16");
    EXPECT_EQ(writes[1].value.number.i32, -2);
    EXPECT_EQ(writes[2].value.number.i32, 0);  // coil 4 off
    EXPECT_EQ(writes[3].tag->name, "coil_b");
    EXPECT_EQ(writes[3].value.number.i32, 1);
    EXPECT_EQ(writes[4].value.kind, kValueFloat64);
    EXPECT_EQ(writes[4].value.number.f64, 1.5);
    EXPECT_EQ(writes[5].value.kind, kValueText);
    EXPECT_EQ(writes[5].value.text, "AB");
    for (const IoWriteRequest& w : writes) {
        EXPECT_EQ(w.answer_sink, static_cast<IWriteAnswerSink*>(&channel));
    }
    EXPECT_TRUE(
        MonitorHas(channel.monitor(), ">>> IO Write Responsed. Result=0 Inf:done", kTrafficRx));
    EXPECT_TRUE(
        MonitorHas(channel.monitor(), "5号写指令 标签:db.dev.grp.coil 地址:4 指令:FF00 Ret:0"));
    EXPECT_EQ(channel.rx(), 4u);
    EXPECT_EQ(channel.tx(), 4u);
    EXPECT_EQ(channel.CommText(), "Rx:4 Tx:4");
}

TEST_F(ModbusServer, WritesThatWriteNothingAreRefused) {
    t.Add("readonly", 3, 1)->flags &= ~kTagWritable;
    t.Add("f32", 3, 2, 13);
    t.Add("f64", 3, 4, 17);
    t.Add("h", 3, 10);
    t.Add("coil", 1, 0);
    t.StartLink();
    Serve();
    Master m = Connect();
    const struct {
        const char* name;
        int address;
        std::vector<uint16_t> registers;
        bool accepted;
    } cases[] = {
        {"only a read-only tag", 1, {5}, false},
        {"no tag at all", 20, {5, 6}, false},
        {"NaN", 2, {0x7FC0, 0x0000}, false},
        {"-Inf", 4, {0xFFF0, 0, 0, 0}, false},
        {"one unmapped, one written", 9, {1, 0x1234}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const int n = static_cast<int>(c.registers.size());
        EXPECT_EQ(modbus_write_registers(m.get(), c.address, n, c.registers.data()),
                  c.accepted ? n : -1);
        if (!c.accepted) {
            EXPECT_EQ(errno, EMBXILADD);
        }
    }
    const uint8_t bits[2] = {1, 1};
    EXPECT_EQ(modbus_write_bits(m.get(), 5, 2, bits), -1);  // no coil mapped there
    EXPECT_EQ(errno, EMBXILADD);

    StopServing();
    ASSERT_EQ(t.link->writes.size(), 1u);
    EXPECT_EQ(t.link->writes[0].tag->name, "h");
    EXPECT_EQ(t.link->writes[0].value.number.i32, 0x1234);
}

// The server's descriptor of connection `id`, from the row that showed its accept.
int AcceptedHandle(const CTrafficMonitor* monitor, int id) {
    const std::string row = "ModbusTCP: 客户端接入 ID=" + std::to_string(id) + "{";
    for (size_t i = 0; monitor != nullptr && i < monitor->size(); ++i) {
        const std::string& text = monitor->at(i).description;
        const size_t handle = text.find("Handle:");
        if (text.rfind(row, 0) == 0 && handle != std::string::npos)
            return std::atoi(text.c_str() + handle + 7);
    }
    return -1;
}

// Driven by Poll on this thread. The server's side of the stalled connection gets a small send
// buffer, so that its answers cannot all leave at once.
TEST_F(ModbusServer, AnAnswerThePeerDoesNotReadWaitsWhileOthersAreServed) {
    t.Add("r", 3, 0, 1, 0, 1, IntValue(9));
    StartChannel(kPflgScanMode);
    RawClient stalled(port, /*receive_buffer=*/4096), other(port);
    channel.Poll();
    channel.Poll();
    ASSERT_EQ(channel.clients(), 2u);
    const int handle = AcceptedHandle(channel.monitor(), 1);
    ASSERT_GE(handle, 0);
    const int small = 4096;
    ASSERT_EQ(setsockopt(handle, SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);

    // Two answers of 65529 bytes each, and the peer reads nothing for now.
    Bytes requests = ReadRequest(1, 1, 3, 0, 32760);
    const Bytes second = ReadRequest(2, 1, 3, 0, 32760);
    requests.insert(requests.end(), second.begin(), second.end());
    stalled.Send(requests);
    channel.Poll();
    other.Send(ReadRequest(3, 1, 3, 0, 1));
    channel.Poll();
    const Bytes answer = other.Receive(11);
    ASSERT_EQ(answer.size(), 11u);
    EXPECT_EQ(answer[1], 3);

    // Now it reads: both answers arrive whole, in order, as the loop reports room.
    const size_t size = 9 + 2 * 32760;
    Bytes got;
    for (int i = 0; i < 10000 && got.size() < 2 * size && !stalled.PeerClosedNow(); ++i) {
        channel.Poll();
        stalled.ReceiveAvailable(got);
    }
    ASSERT_EQ(got.size(), 2 * size) << "closed instead of waiting";
    for (size_t k = 0; k < 2; ++k) {
        EXPECT_EQ(got[k * size + 1], k + 1);
        EXPECT_EQ(got[k * size + 10], 9);
    }
    EXPECT_FALSE(MonitorHas(channel.monitor(), "MultiLink: 数据发送失败,链路拆除."));
}

class ModbusBlockMode : public ModbusServer, public ::testing::WithParamInterface<int32_t> {};

// Driven by Poll on this thread, so that each Send is one received block.
TEST_P(ModbusBlockMode, TwoRequestsInOneSegmentAndGarbageBeforeARequest) {
    const int32_t pflg = GetParam();
    t.Add("r", 3, 0, 1, 0, 1, IntValue(0x55));
    StartChannel(pflg);
    RawClient client(port);
    ASSERT_TRUE(client.connected());
    channel.Poll();
    Bytes two = ReadRequest(1, 1, 3, 0, 1);
    const Bytes second = ReadRequest(2, 1, 3, 0, 1);
    two.insert(two.end(), second.begin(), second.end());
    client.Send(two);
    channel.Poll();
    if (pflg == 0) {
        const Bytes answer = client.Receive(11);
        ASSERT_EQ(answer.size(), 11u);
        EXPECT_EQ(answer[1], 2);  // only the newer request is answered
    } else {
        EXPECT_EQ(client.Receive(11)[1], 1);
        EXPECT_EQ(client.Receive(11)[1], 2);
    }
    Bytes garbage = {0x13, 0x37, 0xFF};
    const Bytes third = ReadRequest(3, 1, 3, 0, 1);
    garbage.insert(garbage.end(), third.begin(), third.end());
    client.Send(garbage);
    channel.Poll();
    client.Send(ReadRequest(4, 1, 3, 0, 1));
    channel.Poll();
    const Bytes next = client.Receive(11);
    ASSERT_EQ(next.size(), 11u);
    // Latest-request mode drops a block that does not start with a frame.
    EXPECT_EQ(next[1], pflg == 0 ? 4 : 3);
    EXPECT_EQ(next[10], 0x55);
    EXPECT_EQ(MonitorHas(channel.monitor(), "有累积忽略的报文."), pflg == 0);
}

// Each Send is one received block; a frame cut anywhere is answered once its last byte is in,
// and both modes keep their rules for the frames a read completes.
TEST_P(ModbusBlockMode, AFrameCutAcrossReadsIsAnsweredWhenComplete) {
    ManualClockScope time;
    const int32_t pflg = GetParam();
    t.Add("r", 3, 0, 1, 0, 1, IntValue(0x55));
    t.StartLink();
    StartChannel(pflg);
    RawClient client(port);
    ASSERT_TRUE(client.connected());
    channel.Poll();
    uint16_t transaction = 0;
    for (size_t cut : {1, 6, 7, 11}) {
        SCOPED_TRACE(cut);
        const Bytes request = ReadRequest(++transaction, 1, 3, 0, 1);
        client.Send(Bytes(request.begin(), request.begin() + static_cast<long>(cut)));
        channel.Poll();
        client.Send(Bytes(request.begin() + static_cast<long>(cut), request.end()));
        channel.Poll();
        const Bytes answer = client.Receive(11);
        ASSERT_EQ(answer.size(), 11u);
        EXPECT_EQ(answer[1], transaction);
        EXPECT_EQ(answer[10], 0x55);
    }
    // A write cut in three, inside its data.
    const Bytes write = {0, 9, 0, 0, 0, 9, 1, 16, 0, 0, 0, 1, 2, 0x12, 0x34};
    client.Send(Bytes(write.begin(), write.begin() + 3));
    channel.Poll();
    client.Send(Bytes(write.begin() + 3, write.begin() + 14));
    channel.Poll();
    client.Send(Bytes(write.begin() + 14, write.end()));
    channel.Poll();
    ASSERT_EQ(client.Receive(12).size(), 12u);
    ASSERT_EQ(t.link->writes.size(), 1u);
    EXPECT_EQ(t.link->writes[0].value.number.i32, 0x1234);

    // The rest of a cut frame and a whole one in the same read: latest-request mode answers the
    // newer only, scan mode both.
    const Bytes a = ReadRequest(20, 1, 3, 0, 1), b = ReadRequest(21, 1, 3, 0, 1);
    client.Send(Bytes(a.begin(), a.begin() + 7));
    channel.Poll();
    Bytes rest(a.begin() + 7, a.end());
    rest.insert(rest.end(), b.begin(), b.end());
    client.Send(rest);
    channel.Poll();
    if (pflg == 0) {
        EXPECT_EQ(client.Receive(11)[1], 21);
    } else {
        EXPECT_EQ(client.Receive(11)[1], 20);
        EXPECT_EQ(client.Receive(11)[1], 21);
    }

    // A write cut short and given up: a request that comes later than the gap is not its data.
    client.Send(Bytes(write.begin(), write.begin() + 13));
    channel.Poll();
    time.clock.Advance(kMbFrameGapMs + 1);
    client.Send(ReadRequest(30, 1, 3, 0, 1));
    channel.Poll();
    EXPECT_EQ(client.Receive(11)[1], 30);
    EXPECT_EQ(t.link->writes.size(), 1u);
}

// A read request whose length field says 7 and that is followed by one more byte disagrees with
// itself: neither mode answers it, and the next request is answered as usual.
TEST_P(ModbusBlockMode, ALengthFieldThatDisagreesWithTheFunctionCodeIsNoFrame) {
    t.Add("r", 3, 0, 1, 0, 1, IntValue(0x55));
    StartChannel(GetParam());
    RawClient client(port);
    ASSERT_TRUE(client.connected());
    channel.Poll();
    Bytes odd = ReadRequest(1, 1, 3, 0, 1);
    odd[5] = 7;
    odd.push_back(0);
    client.Send(odd);
    channel.Poll();
    client.Send(ReadRequest(2, 1, 3, 0, 1));
    channel.Poll();
    const Bytes answer = client.Receive(11);
    ASSERT_EQ(answer.size(), 11u);
    EXPECT_EQ(answer[1], 2);
    EXPECT_EQ(channel.rx(), 1u);
}

INSTANTIATE_TEST_SUITE_P(LatestAndScan, ModbusBlockMode, ::testing::Values(0, kPflgScanMode));

TEST_F(ModbusServer, Function16WithPflgBit2IsWrittenButNotAnswered) {
    t.Add("r", 3, 0);
    t.StartLink();
    Serve(kPflgScanMode | kPflgNoAnswer16);
    RawClient client(port);
    ASSERT_TRUE(client.connected());
    client.Send({0, 9, 0, 0, 0, 9, 1, 16, 0, 0, 0, 1, 2, 0x12, 0x34});
    client.Send(ReadRequest(10, 1, 3, 0, 1));
    const Bytes answer = client.Receive(11);
    ASSERT_EQ(answer.size(), 11u);
    EXPECT_EQ(answer[1], 10);  // the first bytes back answer the read
    StopServing();
    ASSERT_EQ(t.link->writes.size(), 1u);
    EXPECT_EQ(t.link->writes[0].value.number.i32, 0x1234);
}

TEST_F(ModbusServer, AnsweredWithoutATickWhileAnotherClientHoldsHalfAFrame) {
    t.Add("r", 3, 0, 1, 0, 1, IntValue(77));
    Serve(0, /*tick_ms=*/0);  // only the main loop's readiness drives the server
    RawClient slow(port);
    ASSERT_TRUE(slow.connected());
    slow.Send({0, 1, 0, 0, 0});  // half a header, never completed
    Master m = Connect();
    uint16_t reg = 0;
    ASSERT_EQ(modbus_read_registers(m.get(), 0, 1, &reg), 1);
    EXPECT_EQ(reg, 77);
}

// 256 connections that never send a frame no longer lock masters out: a newcomer is admitted
// and the connection idle longest closed, silent ones before masters.
TEST_F(ModbusServer, AtTheLimitTheIdlestConnectionMakesRoom) {
    t.Add("r", 3, 0, 1, 0, 1, IntValue(1));
    Serve();
    Master working = Connect();
    uint16_t reg = 0;
    ASSERT_EQ(modbus_read_registers(working.get(), 0, 1, &reg), 1);
    std::vector<std::unique_ptr<RawClient>> silent;
    for (int i = 0; i < 255; ++i) silent.push_back(std::make_unique<RawClient>(port));

    Master newcomer = Connect();
    ASSERT_EQ(modbus_read_registers(newcomer.get(), 0, 1, &reg), 1);
    ASSERT_EQ(modbus_read_registers(working.get(), 0, 1, &reg), 1);
    EXPECT_TRUE(silent.front()->PeerClosed());  // the first silent one made room
    StopServing();
    channel.Poll();
    EXPECT_EQ(channel.clients(), 256u);
    EXPECT_TRUE(
        MonitorHas(channel.monitor(),
                   "ModbusTCP: 客户端数量已达上限256个, 断开最久未通讯的客户端. ID=2{127.0.0.1:"));
    EXPECT_FALSE(MonitorHas(channel.monitor(), "客户端登录拒绝"));
}

TEST_F(ModbusServer, IdleConnectionIsClosedAfter60Seconds) {
    ManualClockScope time;
    t.Add("r", 3, 0);
    StartChannel(0);  // no main loop: Poll waits on the sockets itself
    RawClient quiet(port), busy(port);
    channel.Poll();
    channel.Poll();
    ASSERT_EQ(channel.clients(), 2u);

    time.clock.Advance(30000);
    busy.Send(ReadRequest(1, 1, 3, 0, 1));
    channel.Poll();
    ASSERT_EQ(busy.Receive(11).size(), 11u);
    time.clock.Advance(30000);  // quiet: 60 s without a frame, not yet more
    channel.Poll();
    EXPECT_EQ(channel.clients(), 2u);
    time.clock.Advance(1000);
    channel.Poll();
    EXPECT_EQ(channel.clients(), 1u);
    EXPECT_TRUE(quiet.PeerClosed());
    EXPECT_TRUE(MonitorHas(channel.monitor(),
                           "ModbusTCP: 客户端通讯超时(60s). ID=1{127.0.0.1:", kTrafficLink));
    time.clock.Advance(30000);  // busy: 61 s after its frame
    channel.Poll();
    EXPECT_EQ(channel.clients(), 0u);
}

TEST_F(ModbusServer, ListenIsRetriedEvery30Seconds) {
    ManualClockScope time;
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

    t.Build();
    channel.port = held;
    channel.bind_address = "127.0.0.1";
    channel.Bind(t.db);
    channel.Start(ChannelContext{.db = &t.db, .loop = MainLoop()});
    channel.Poll();
    EXPECT_EQ(channel.listening_port(), 0);
    EXPECT_TRUE(MonitorHas(channel.monitor(),
                           "ModbusTCP: Socket绑定失败! Servo=127.0.0.1:" + std::to_string(held)));
    // The log, which a service's journal shows, says why (retries that fail alike say nothing).
    const auto logged = [] {
        std::string all;
        for (const LogRecord& r : GeneralLogQueue().TakeAll()) all += r.content + "\n";
        return all;
    };
    EXPECT_NE(
        logged().find(ServerLogName("Modbus TCP server", channel.name) + " cannot listen on " +
                      "127.0.0.1:" + std::to_string(held) + ": bind: Address already in use"),
        std::string::npos);

    holder.Reset();
    time.clock.Advance(29000);
    channel.Poll();
    EXPECT_EQ(channel.listening_port(), 0);
    time.clock.Advance(1000);
    channel.Poll();
    EXPECT_EQ(channel.listening_port(), held);
    EXPECT_TRUE(MonitorHas(channel.monitor(),
                           "ModbusTCP服务启动成功. Bind=127.0.0.1:" + std::to_string(held)));
}

// Writes the channel's access refuses are answered with exception 1 (a function this server
// does not offer to that master) for every write code, reach no device, and leave one audit
// record each; a listed tag is written as before. Reads are not touched.
TEST_F(ModbusServer, WritesTheChannelsAccessRefusesGetException1AndAnAuditRecord) {
    const struct {
        bool read_only;
        const char* prefixes;
    } modes[] = {{true, ""}, {false, "dev.grp.ok"}};
    for (const auto& mode : modes) {
        SCOPED_TRACE(mode.read_only ? "read-only" : "write list");
        testing::AuditTrail trail;
        TestDb db;
        db.Add("ok", 3, 0);
        db.Add("other", 3, 1);
        db.Add("coil", 1, 0);
        db.Build();
        db.StartLink();
        CPollLoop own_loop;
        CMBChannel mb;
        mb.name = "mb1";
        mb.port = 0;
        mb.bind_address = "127.0.0.1";
        mb.access.read_only = mode.read_only;
        mb.access.write_prefixes = mode.prefixes;
        mb.Bind(db.db);
        mb.Start(ChannelContext{.db = &db.db, .loop = &own_loop});
        mb.Poll();
        port = mb.listening_port();
        std::atomic<bool> run{true};
        std::thread serving([&] {
            while (run.load()) own_loop.RunOnce(10);
        });

        Master m = Connect();
        const uint16_t regs[1] = {5};
        const uint8_t bits[1] = {1};
        EXPECT_EQ(modbus_write_register(m.get(), 1, 5), -1);
        EXPECT_EQ(errno, EMBXILFUN);
        EXPECT_EQ(modbus_write_registers(m.get(), 1, 1, regs), -1);
        EXPECT_EQ(errno, EMBXILFUN);
        EXPECT_EQ(modbus_write_bit(m.get(), 0, 1), -1);
        EXPECT_EQ(errno, EMBXILFUN);
        EXPECT_EQ(modbus_write_bits(m.get(), 0, 1, bits), -1);
        EXPECT_EQ(errno, EMBXILFUN);
        EXPECT_EQ(modbus_write_register(m.get(), 0, 5), mode.read_only ? -1 : 1);
        uint16_t reg = 0;
        EXPECT_EQ(modbus_read_registers(m.get(), 0, 1, &reg), 1);
        run = false;
        serving.join();
        mb.Stop();

        EXPECT_EQ(db.link->writes.size(), mode.read_only ? 0u : 1u);
        const char* refused = mode.read_only ? "\"result\":-3" : "\"result\":-4";
        EXPECT_EQ(trail.Count({"\"tag\":\"dev.grp.other\"", refused}), 2u);
        EXPECT_EQ(trail.Count({"\"tag\":\"dev.grp.coil\"", refused}), 2u);
        EXPECT_EQ(
            trail.Count({"\"tag\":\"dev.grp.ok\"", mode.read_only ? refused : "\"result\":0"}), 1u);
        EXPECT_EQ(trail.Count({"\"channel\":\"mb1\",\"peer\":\"127.0.0.1:"}), 5u);
    }
}

// A master outside the address allow-list is closed before its request is read.
TEST_F(ModbusServer, AMasterOutsideTheAllowListIsClosedAtAccept) {
    t.Add("ok", 3, 0);
    channel.access.allow = "10.0.0.0/8";
    Serve();
    Master m = Connect();
    uint16_t reg = 0;
    EXPECT_EQ(modbus_read_registers(m.get(), 0, 1, &reg), -1);
    StopServing();
    EXPECT_EQ(channel.rx(), 0u);
    EXPECT_FALSE(MonitorHas(channel.monitor(), "客户端接入", kTrafficLink));
}

}  // namespace
}  // namespace kestrel::mbtest
