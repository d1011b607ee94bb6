// Hostile peers against the gateway's Modbus server: clients that send requests and never read,
// a flood of connections that never send a frame, random bytes, malformed frames, and requests
// cut into one-byte pieces. Each scenario starts a fresh Release gateway on the demo project and
// prints a normal libmodbus master's latency (function code 3, 12 holding registers of unit 1)
// without and with the attack, the gateway's memory and whether it stayed up. Attackers use
// other loopback addresses, so they look like other hosts, and run at the least priority, so
// the figures show what the gateway does rather than who gets the processor.
// Usage: hostile_modbus [scenario ...] [--seconds N]
//   scenarios: noread10 noread40 silent random malformed split (all when none is named)
#include <errno.h>
#include <modbus/modbus.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench/hostile/harness.h"

namespace kestrel::hostile {
namespace {

using Bytes = std::string;

constexpr int kSilentConnections = 256;  // the gateway's whole connection limit
constexpr int kTurnMs = 20;

Bytes Request(uint16_t transaction, uint8_t function, uint16_t address, uint16_t quantity,
              uint16_t length = 6) {
    const uint8_t b[] = {static_cast<uint8_t>(transaction >> 8),
                         static_cast<uint8_t>(transaction),
                         0,
                         0,
                         static_cast<uint8_t>(length >> 8),
                         static_cast<uint8_t>(length),
                         kProbeUnit,
                         function,
                         static_cast<uint8_t>(address >> 8),
                         static_cast<uint8_t>(address),
                         static_cast<uint8_t>(quantity >> 8),
                         static_cast<uint8_t>(quantity)};
    return Bytes(reinterpret_cast<const char*>(b), sizeof b);
}

// ---- the normal master ----

struct ModbusFree {
    void operator()(modbus_t* ctx) const {
        modbus_close(ctx);
        modbus_free(ctx);
    }
};
using Master = std::unique_ptr<modbus_t, ModbusFree>;

Master NewMaster(int port) {
    Master m(modbus_new_tcp("127.0.0.1", port));
    modbus_set_slave(m.get(), kProbeUnit);
    modbus_set_response_timeout(m.get(), 5, 0);
    return m;
}

// A master that connects for every request: what a newcomer meets.
Probe NewMasterProbe(int port) {
    return [port] {
        Master m = NewMaster(port);
        uint16_t regs[kProbeRegisters];
        return modbus_connect(m.get()) == 0 &&
               modbus_read_registers(m.get(), 0, kProbeRegisters, regs) == kProbeRegisters;
    };
}

// ---- attacks ----

int Open(const char* source, int port, int receive_buffer = 0) {
    const int fd = ConnectFrom(source, port);
    if (fd < 0) return -1;
    const int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    if (receive_buffer > 0)
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    return fd;
}

// Reads what has arrived without waiting; false once the gateway closed the connection.
bool Drain(int fd, uint64_t& bytes) {
    char buffer[16384];
    for (;;) {
        const ssize_t n = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n > 0) {
            bytes += static_cast<uint64_t>(n);
            continue;
        }
        return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }
}

// `clients` threads, each on its own connection from `source`, sending what `next` gives every
// `pause_ms` (nothing is read unless `read` is set); a connection the gateway closes is counted
// and opened again.
class ClientsAttack : public IAttack {
  public:
    using Next = std::function<Bytes(int client, uint64_t n)>;
    ClientsAttack(int port, const char* source, int clients, int pause_ms, bool read, Next next,
                  int receive_buffer = 0)
        : port_(port),
          source_(source),
          clients_(clients),
          pause_ms_(pause_ms),
          read_(read),
          receive_buffer_(receive_buffer),
          next_(std::move(next)) {}
    ~ClientsAttack() override { Stop(); }

    void Start() override {
        workers_.Run(clients_, [this](int i, const std::atomic<bool>& stop) {
            LowerThreadPriority();
            int fd = -1;
            for (uint64_t n = 0; !stop; ++n) {
                if (fd < 0 && (fd = Open(source_, port_, receive_buffer_)) < 0) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(kTurnMs));
                    continue;
                }
                const Bytes bytes = next_(i, n);
                bool open = send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) > 0;
                sent_ += bytes.size();
                uint64_t got = 0;
                if (open && read_) open = Drain(fd, got);
                received_ += got;
                if (!open) {
                    close(fd);
                    fd = -1;
                    ++closed_;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms_));
            }
            if (fd >= 0) close(fd);
        });
    }
    void Stop() override { workers_.Join(); }
    std::string Figure() override {
        char text[160];
        std::snprintf(text, sizeof text,
                      "%d clients: %.1f MB sent, %.1f MB read, %llu closed by the gateway",
                      clients_, static_cast<double>(sent_) / 1048576.0,
                      static_cast<double>(received_) / 1048576.0,
                      static_cast<unsigned long long>(closed_.load()));
        return text;
    }

  private:
    const int port_;
    const char* source_;
    const int clients_, pause_ms_;
    const bool read_;
    const int receive_buffer_;
    const Next next_;
    Workers workers_;
    std::atomic<uint64_t> sent_{0}, received_{0}, closed_{0};
};

// Connections that never send a byte, kept at `count`: one the gateway closes is opened again.
// At most a backlog's worth is connecting at once, so that every one of them is taken rather
// than left retrying its handshake.
class SilentFlood : public IAttack {
  public:
    SilentFlood(int port, int count) : port_(port), count_(count) {}
    ~SilentFlood() override { Stop(); }

    void Start() override {
        stop_ = false;
        thread_ = std::thread([this] {
            LowerThreadPriority();
            Loop();
        });
    }
    void Stop() override {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        for (const pollfd& p : fds_) close(p.fd);
        fds_.clear();
    }
    std::string Figure() override {
        char text[120];
        std::snprintf(text, sizeof text, "%d silent connections: %zu open, %llu closed by gateway",
                      count_, open_.load(), static_cast<unsigned long long>(closed_.load()));
        return text;
    }

  private:
    static constexpr int kConnectingAtOnce = 16;

    void Loop() {
        while (!stop_) {
            int connecting =
                static_cast<int>(std::count_if(fds_.begin(), fds_.end(), [](const pollfd& p) {
                    return (p.events & POLLOUT) != 0;
                }));
            while (fds_.size() < static_cast<size_t>(count_) && connecting < kConnectingAtOnce) {
                const int fd = ConnectFrom("127.0.0.3", port_, true);
                if (fd < 0) break;
                fds_.push_back(pollfd{fd, POLLOUT, 0});  // connected once writable
                ++connecting;
            }
            poll(fds_.data(), fds_.size(), kTurnMs);
            size_t open = 0;
            for (pollfd& p : fds_) {
                uint64_t ignored = 0;
                if ((p.revents & (POLLHUP | POLLERR)) != 0 ||
                    ((p.revents & POLLIN) != 0 && !Drain(p.fd, ignored))) {
                    close(p.fd);
                    p.fd = -1;
                    ++closed_;
                    continue;
                }
                if ((p.revents & POLLOUT) != 0) p.events = POLLIN;
                if (p.events == POLLIN) ++open;
            }
            std::erase_if(fds_, [](const pollfd& p) { return p.fd < 0; });
            open_ = open;
        }
    }

    const int port_, count_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::vector<pollfd> fds_;
    std::atomic<size_t> open_{0};
    std::atomic<uint64_t> closed_{0};
};

// Requests cut into one-byte reads, one at a time per client, each answer awaited (2 s).
class SplitFrames : public IAttack {
  public:
    SplitFrames(int port, int clients) : port_(port), clients_(clients) {}
    ~SplitFrames() override { Stop(); }

    void Start() override {
        workers_.Run(clients_, [this](int i, const std::atomic<bool>& stop) {
            LowerThreadPriority();
            const int fd = Open("127.0.0.6", port_);
            if (fd < 0) return;
            timeval tv{2, 0};
            setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
            const size_t answer = 9 + 2 * kProbeRegisters;
            for (uint16_t n = 0; !stop; ++n) {
                const Bytes request =
                    Request(static_cast<uint16_t>(i * 1000 + n), 3, 0, kProbeRegisters);
                ++asked_;
                for (char c : request) {
                    send(fd, &c, 1, MSG_NOSIGNAL);
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                }
                char buffer[64];
                size_t got = 0;
                ssize_t r = 0;
                while (got < answer && (r = recv(fd, buffer, answer - got, 0)) > 0)
                    got += static_cast<size_t>(r);
                if (got == answer) ++answered_;
                if (r <= 0 && got < answer) break;
            }
            close(fd);
        });
    }
    void Stop() override { workers_.Join(); }
    std::string Figure() override {
        return std::to_string(clients_) +
               " clients, 1 byte per read: " + std::to_string(answered_.load()) + " of " +
               std::to_string(asked_.load()) + " requests answered";
    }

  private:
    const int port_, clients_;
    Workers workers_;
    std::atomic<uint64_t> asked_{0}, answered_{0};
};

// Frames a broken or hostile master sends: lengths that disagree, unknown function codes,
// quantities out of range, an unserved unit, the largest read, and the header of the largest
// write whose data never comes.
std::vector<Bytes> MalformedFrames() {
    std::vector<Bytes> out;
    Bytes seven = Request(1, 3, 0, 1, 7) + '\0';
    out.push_back(seven);
    out.push_back(Request(2, 3, 0, 1, 0));
    out.push_back(Request(3, 3, 0, 1, 5));
    out.push_back(Request(4, 3, 0, 1, 0xFFFF));
    out.push_back(Request(5, 0x2B, 0, 1));
    out.push_back(Request(6, 3, 0, 0));
    out.push_back(Request(7, 3, 0, 65535));
    out.push_back(Request(8, 15, 0, 0, 7) + '\0');
    out.push_back(Request(9, 16, 0, 1, 9) + '\x04' + Bytes(4, '\x7f'));  // byte count disagrees
    out.push_back(Request(10, 16, 0, 2, 11) + '\x04' + Bytes("\x7f\xc0\0\0", 4));  // NaN
    Bytes unit7 = Request(11, 3, 0, 1);
    unit7[6] = 7;
    out.push_back(unit7);
    out.push_back(Request(12, 3, 0, 32760));
    out.push_back(Request(13, 16, 0, 32760, 7 + 65520) + '\0');  // the data never comes
    return out;
}

std::unique_ptr<IAttack> MakeAttack(const std::string& name, int port) {
    // Masters that read nothing ask for 2,000 registers every 5 ms: the way to them (a few MB on
    // the loopback) fills within seconds, and then every answer finds a full socket.
    const auto no_read = [](int, uint64_t n) {
        return Request(static_cast<uint16_t>(n), 3, 0, 2000);
    };
    if (name == "noread10")
        return std::make_unique<ClientsAttack>(port, "127.0.0.2", 10, 5, false, no_read, 4096);
    if (name == "noread40")
        return std::make_unique<ClientsAttack>(port, "127.0.0.2", 40, 5, false, no_read, 4096);
    if (name == "silent") return std::make_unique<SilentFlood>(port, kSilentConnections);
    if (name == "random") {
        return std::make_unique<ClientsAttack>(
            port, "127.0.0.4", 8, 10, true, [](int client, uint64_t n) {
                std::mt19937 gen(static_cast<uint32_t>(client * 7919 + n));
                Bytes b(1 + gen() % 1024, '\0');
                for (char& c : b) c = static_cast<char>(gen());
                return b;
            });
    }
    if (name == "malformed") {
        static const std::vector<Bytes> frames = MalformedFrames();
        return std::make_unique<ClientsAttack>(
            port, "127.0.0.5", 8, 10, true,
            [](int client, uint64_t n) { return frames[(client + n) % frames.size()]; });
    }
    if (name == "split") return std::make_unique<SplitFrames>(port, 20);
    return nullptr;
}

int Main(int argc, char** argv) {
    ScenarioTimes times;
    std::vector<std::string> names;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--seconds") == 0 && i + 1 < argc)
            times.measure_sec = std::atof(argv[++i]);
        else
            names.push_back(argv[i]);
    }
    if (names.empty()) names = {"noread10", "noread40", "silent", "random", "malformed", "split"};
    PrintHeader();
    for (const std::string& name : names) {
        Gateway gw;
        if (!gw.Start()) return 1;
        std::unique_ptr<IAttack> attack = MakeAttack(name, gw.modbus_port());
        if (!attack) {
            std::fprintf(stderr, "unknown scenario %s\n", name.c_str());
            return 2;
        }
        // A flood of connections is about who gets in: the master connects for every request.
        const Probe probe =
            name == "silent" ? NewMasterProbe(gw.modbus_port()) : KeptMasterProbe(gw.modbus_port());
        PrintRow(name, RunScenario(gw, *attack, probe, times));
    }
    return 0;
}

}  // namespace
}  // namespace kestrel::hostile

int main(int argc, char** argv) {
    return kestrel::hostile::Main(argc, argv);
}
