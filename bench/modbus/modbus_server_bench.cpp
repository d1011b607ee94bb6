// Read throughput of the Modbus server against a minimal libmodbus server (a select() loop over
// all clients answering from a static register map of the same size), measured in one run with
// the same libmodbus load clients: function code 3, 100 registers per request, from 1,000 mapped
// tags of mixed encodings. One client in sequence (requests/s, median and p99 latency) and 32
// concurrent clients (aggregate requests/s). The ratios are the last lines.
#include <arpa/inet.h>
#include <modbus/modbus.h>
#include <netinet/in.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "kestrel/channels/modbus/mb_channel.h"
#include "kestrel/channels/modbus/tests/test_support.h"
#include "kestrel/core/main_loop.h"
#include "kestrel/core/messages.h"
#include "kestrel/core/sys_clock.h"

namespace kestrel {
namespace {

using Clock = std::chrono::steady_clock;
// kQuantity is the register count of each FC3 read, and kPhaseSeconds is the length of each timed
// phase.
constexpr int kTags = 1000;
constexpr int kQuantity = 100;
constexpr int kClients = 32;
constexpr double kPhaseSeconds = 3.0;

// ---- the reference: libmodbus's own server loop ----

class ReferenceServer {
  public:
    // The map holds only holding registers, filled with i × 7 truncated to 16 bits. Port 0 takes a
    // free port, which getsockname reads back.
    explicit ReferenceServer(int registers) {
        mapping_ = modbus_mapping_new(0, 0, registers, 0);
        for (int i = 0; i < registers; ++i)
            mapping_->tab_registers[i] = static_cast<uint16_t>(i * 7);
        ctx_ = modbus_new_tcp("127.0.0.1", 0);
        listener_ = modbus_tcp_listen(ctx_, 32);
        sockaddr_in addr{};
        socklen_t len = sizeof addr;
        getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        thread_ = std::thread([this] { Run(); });
    }
    ~ReferenceServer() {
        stop_ = true;
        thread_.join();
        close(listener_);
        modbus_free(ctx_);
        modbus_mapping_free(mapping_);
    }
    int port() const { return port_; }

  private:
    // One thread serves the listener and every client. The 100 ms select timeout rechecks stop_ at
    // least that often, and a timeout or error simply loops. Each ready client gets one request
    // answered per pass. modbus_set_socket points the shared context at that client before receive
    // and reply.
    void Run() {
        fd_set all;
        FD_ZERO(&all);
        FD_SET(listener_, &all);
        int max_fd = listener_;
        uint8_t query[MODBUS_TCP_MAX_ADU_LENGTH];
        while (!stop_) {
            fd_set ready = all;
            timeval tv{0, 100000};
            if (select(max_fd + 1, &ready, nullptr, nullptr, &tv) <= 0) continue;
            for (int fd = 0; fd <= max_fd; ++fd) {
                if (!FD_ISSET(fd, &ready)) continue;
                if (fd == listener_) {
                    const int c = accept(listener_, nullptr, nullptr);
                    if (c < 0) continue;
                    FD_SET(c, &all);
                    max_fd = std::max(max_fd, c);
                    continue;
                }
                modbus_set_socket(ctx_, fd);
                const int rc = modbus_receive(ctx_, query);
                if (rc > 0) {
                    modbus_reply(ctx_, query, rc, mapping_);
                } else if (rc == -1) {
                    close(fd);
                    FD_CLR(fd, &all);
                }
            }
        }
        // Client sockets still open at stop are closed here; the listener is closed by the
        // destructor.
        for (int fd = 0; fd <= max_fd; ++fd)
            if (fd != listener_ && FD_ISSET(fd, &all)) close(fd);
    }

    modbus_mapping_t* mapping_ = nullptr;
    modbus_t* ctx_ = nullptr;
    int listener_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// ---- ours, arranged as in the gateway: main loop + 50 ms Poll tick ----

class GatewayServer {
  public:
    // The channel is started with loop_, but every Poll and timer runs on the thread below, as on
    // the gateway's main loop. The first Poll is made directly so listening_port is valid before
    // port_ is stored. The constructor spins on ready_, so port() is usable once it returns. Stop
    // runs on the loop thread before the loop is detached.
    explicit GatewayServer(mbtest::TestDb& db) {
        channel_.port = 0;
        channel_.bind_address = "127.0.0.1";
        channel_.Bind(db.db);
        channel_.Start(ChannelContext{.db = &db.db, .loop = &loop_});  // run by the thread below
        thread_ = std::thread([this] {
            SetMainLoop(&loop_);
            channel_.Poll();
            port_ = channel_.listening_port();
            loop_.AddTimer(50, [this] { channel_.Poll(); });
            ready_ = true;
            while (!stop_) loop_.RunOnce(100);
            channel_.Stop();
            SetMainLoop(nullptr);
        });
        while (!ready_) std::this_thread::yield();
    }
    ~GatewayServer() {
        stop_ = true;
        thread_.join();
    }
    int port() const { return port_; }

  private:
    CPollLoop loop_;
    CMBChannel channel_;
    // port_ is written by the loop thread and read by the benchmark thread.
    std::atomic<int> port_{0};
    std::atomic<bool> ready_{false}, stop_{false};
    std::thread thread_;
};

// 1,000 tags cycling through the encodings, packed one after the other; returns the registers.
int BuildTags(mbtest::TestDb& db) {
    // The 22 codes repeat every 22 tags. Code 0 takes one register, codes 1–4 take one, 5–16 take
    // two, and 17–19 and the text codes 20 and 22 take four. One cycle therefore uses 49
    // registers. 1,000 tags are 45 cycles (2,205) plus codes 1–10 (16), so 2,221 registers in all.
    static const uint16_t kCodes[] = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11,
                                      12, 13, 14, 15, 16, 17, 18, 19, 20, 22, 0};
    int address = 0;
    for (int i = 0; i < kTags; ++i) {
        const uint16_t code = kCodes[i % (sizeof kCodes / sizeof kCodes[0])];
        const bool text = code == 20 || code == 22;
        TagValue value = code >= 13 && code <= 19 ? mbtest::RealValue(i * 0.25)
                         : text                   ? mbtest::TextValue("T" + std::to_string(i))
                                                  : mbtest::IntValue(i * 1000);
        db.Add("t" + std::to_string(i), 3, static_cast<uint16_t>(address), code,
               code == 0 ? static_cast<uint16_t>(i % 16) : (text ? 4 : 0), 1, value);
        if (code == 0) {
            address += 1;
        } else if (text) {
            address += 4;
        } else {
            address += code <= 4 ? 1 : code <= 16 ? 2 : 4;
        }
    }
    db.Build();
    return address;
}

// Connects as slave 1 with a 5 s response timeout. Any failure ends the process, so no run goes
// ahead with a missing client.
modbus_t* Connect(int port) {
    modbus_t* ctx = modbus_new_tcp("127.0.0.1", port);
    modbus_set_slave(ctx, 1);
    modbus_set_response_timeout(ctx, 5, 0);
    if (modbus_connect(ctx) != 0) {
        std::fprintf(stderr, "connect failed: %s\n", modbus_strerror(errno));
        std::exit(1);
    }
    return ctx;
}

struct Single {
    double rps, median_us, p99_us;
};

// 500 untimed warm-up reads come first. Start addresses (i × 37) % span keep each 100-register
// window inside the map: with 2,221 registers span is 2,121, and i = 60 starts at 2,220 % 2,121 =
// 99.
Single RunSingle(int port, int registers) {
    modbus_t* ctx = Connect(port);
    uint16_t regs[kQuantity];
    const int span = registers - kQuantity;
    for (int i = 0; i < 500; ++i) modbus_read_registers(ctx, (i * 37) % span, kQuantity, regs);
    std::vector<double> latencies;
    latencies.reserve(200000);
    const auto begin = Clock::now();
    auto end = begin;
    // The phase ends on the end time of the last request, so its duration and the request count
    // cover the same reads.
    for (int i = 0; std::chrono::duration<double>(end - begin).count() < kPhaseSeconds; ++i) {
        const auto t0 = Clock::now();
        if (modbus_read_registers(ctx, (i * 37) % span, kQuantity, regs) != kQuantity) {
            std::fprintf(stderr, "read failed: %s\n", modbus_strerror(errno));
            std::exit(1);
        }
        end = Clock::now();
        latencies.push_back(std::chrono::duration<double, std::micro>(end - t0).count());
    }
    modbus_close(ctx);
    modbus_free(ctx);
    // After sorting, the median is at size/2 and p99 at size × 99/100: 30,000 samples give indices
    // 15,000 and 29,700.
    std::sort(latencies.begin(), latencies.end());
    const double seconds = std::chrono::duration<double>(end - begin).count();
    return {static_cast<double>(latencies.size()) / seconds, latencies[latencies.size() / 2],
            latencies[latencies.size() * 99 / 100]};
}

// All connections exist before timing, and threads spin on go so they start together. Client c
// starts at i = c and steps by 7, so clients read different windows. stop is checked only between
// requests, so in-flight reads finish, and the duration is taken after the join to include them.
double RunConcurrent(int port, int registers) {
    std::vector<modbus_t*> ctxs;
    for (int c = 0; c < kClients; ++c) ctxs.push_back(Connect(port));
    std::atomic<bool> go{false}, stop{false};
    std::atomic<uint64_t> total{0};
    std::vector<std::thread> threads;
    for (int c = 0; c < kClients; ++c) {
        threads.emplace_back([&, c] {
            uint16_t regs[kQuantity];
            const int span = registers - kQuantity;
            uint64_t n = 0;
            while (!go) std::this_thread::yield();
            for (int i = c; !stop; i += 7) {
                if (modbus_read_registers(ctxs[c], (i * 37) % span, kQuantity, regs) != kQuantity) {
                    std::fprintf(stderr, "read failed: %s\n", modbus_strerror(errno));
                    std::exit(1);
                }
                ++n;
            }
            total += n;
        });
    }
    const auto begin = Clock::now();
    go = true;
    std::this_thread::sleep_for(std::chrono::duration<double>(kPhaseSeconds));
    stop = true;
    for (auto& t : threads) t.join();
    const double seconds = std::chrono::duration<double>(Clock::now() - begin).count();
    for (modbus_t* ctx : ctxs) {
        modbus_close(ctx);
        modbus_free(ctx);
    }
    return static_cast<double>(total.load()) / seconds;
}

}  // namespace
}  // namespace kestrel

int main() {
    using namespace kestrel;
    CSysClock clock;  // the gateway's clock thread, as in a real run
    mbtest::TestDb db;
    const int registers = BuildTags(db);
    std::printf(
        "map: %d tags of mixed encodings over %d holding registers; FC3, %d registers per "
        "request\n",
        kTags, registers, kQuantity);

    // Both servers run for the whole program, but the phases take turns, so only one server is
    // loaded at a time.
    ReferenceServer reference(registers);
    GatewayServer gateway(db);

    const Single ref1 = RunSingle(reference.port(), registers);
    const Single our1 = RunSingle(gateway.port(), registers);
    std::printf("1 client   libmodbus: %9.0f req/s  median %6.1f us  p99 %6.1f us\n", ref1.rps,
                ref1.median_us, ref1.p99_us);
    std::printf("1 client   kestrel:   %9.0f req/s  median %6.1f us  p99 %6.1f us\n", our1.rps,
                our1.median_us, our1.p99_us);
    const double ref32 = RunConcurrent(reference.port(), registers);
    const double our32 = RunConcurrent(gateway.port(), registers);
    std::printf("%d clients libmodbus: %9.0f req/s\n", kClients, ref32);
    std::printf("%d clients kestrel:   %9.0f req/s\n", kClients, our32);
    // The ratios are kestrel over libmodbus, so a value above 1 means kestrel answered more
    // requests per second.
    std::printf("ratio 1 client  (kestrel/libmodbus requests/s): %.2fx\n", our1.rps / ref1.rps);
    std::printf("ratio %d clients (kestrel/libmodbus requests/s): %.2fx\n", kClients,
                our32 / ref32);
    return 0;
}
