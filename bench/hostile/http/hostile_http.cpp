// Hostile peers against the gateway's HTTP server: connection floods, slow senders, large and
// huge bodies, malformed requests, and SIGHUP/SIGTERM while synchronous "/set" requests keep
// coming. Each scenario starts a fresh Release gateway on the demo project and prints a normal
// client's "/data" latency without and with the attack, the gateway's memory and whether it
// stayed up. Attackers use other loopback addresses, so they look like other hosts.
// Usage: hostile_http [scenario ...] [--seconds N] [--runs N]
//   scenarios: idle slow large huge_length huge_chunked malformed signals (all when none is
//   named)
#include <curl/curl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/hostile/harness.h"

namespace kestrel::hostile {
namespace {

using Clock = std::chrono::steady_clock;

// One flood turn: poll waits at most 20 ms, so every connection gets a chance to send at least
// that often.
constexpr int kTurnMs = 20;
// Filling 2000 connections thus takes at least 20 turns.
constexpr size_t kReopenPerTurn = 100;  // a flood reconnects, but not in a tight loop
// Most bytes written to one connection per turn, and the look-ahead Allowed grants a connection
// without a rate.
constexpr size_t kChunk = 64 * 1024;

// Many connections, each sending `head` and then `body_bytes` of `unit` repeated (endless when
// body_bytes is 0 and endless is set), at `bytes_per_sec` per connection (0: as fast as the
// socket takes it), and then holding the connection. A connection the gateway closes is counted
// and opened again.
struct FloodPlan {
    // Connections the flood keeps open; closed ones are replaced.
    int count = 0;
    // Source addresses, used in turn for each new connection.
    std::vector<std::string> sources;
    std::string head;
    // Body pattern, 4096 'a' unless a plan sets another unit.
    std::string unit = std::string(4096, 'a');
    // Body length after the head; ignored when endless is set.
    size_t body_bytes = 0;
    bool endless = false;
    int bytes_per_sec = 0;
};

// One thread drives every connection with nonblocking sockets and poll. Each turn it tops the set
// up to plan.count, writes the next slice of each connection's script as the rate allows, reads
// and counts any answer, and drops connections the gateway closed so the next turn replaces them.
// Counters are merged into mutex-guarded totals that Figure reads from the caller's thread.
class ConnectionFlood : public IAttack {
  public:
    ConnectionFlood(int port, FloodPlan plan) : port_(port), plan_(std::move(plan)) {}
    ~ConnectionFlood() override { Stop(); }

    void Start() override {
        stop_ = false;
        thread_ = std::thread([this] { Loop(); });
    }
    // Client descriptors are closed only after the thread has joined, so the loop never uses one
    // that was closed.
    void Stop() override {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        for (const Conn& c : conns_) close(c.fd);
        conns_.clear();
    }
    // open_ is the count at the end of the last turn; bytes sent are shown in MB (divided by
    // 1048576).
    std::string Figure() override {
        std::lock_guard<std::mutex> lock(mu_);
        char text[200];
        std::snprintf(text, sizeof text,
                      "%d conns from %zu hosts: %zu open, %llu closed by gateway, %llu answered, "
                      "%.1f MB sent",
                      plan_.count, plan_.sources.size(), open_,
                      static_cast<unsigned long long>(closed_),
                      static_cast<unsigned long long>(answered_), sent_ / 1048576.0);
        return text;
    }

  private:
    struct Conn {
        int fd = -1;
        size_t sent = 0;  // bytes of head and body
        // Connect time, from which Allowed measures the connection's age.
        Clock::time_point start;
        bool answered = false;
    };

    // How far the connection may have sent by now: its rate times its age, or no limit.
    size_t Allowed(const Conn& c, Clock::time_point now) const {
        if (plan_.bytes_per_sec == 0) return c.sent + kChunk;
        const double age = std::chrono::duration<double>(now - c.start).count();
        return static_cast<size_t>(age * plan_.bytes_per_sec) + 1;
    }

    // Length of a finite script; endless plans never compare against it.
    size_t Total() const { return plan_.head.size() + plan_.body_bytes; }
    bool Done(const Conn& c) const { return !plan_.endless && c.sent >= Total(); }

    // The next bytes of the connection's script, at most `limit`.
    std::string NextBytes(const Conn& c, size_t limit) const {
        std::string out;
        size_t at = c.sent;
        while (out.size() < limit && (plan_.endless || at < Total())) {
            if (at < plan_.head.size()) {
                const size_t n = std::min(limit - out.size(), plan_.head.size() - at);
                out.append(plan_.head, at, n);
                at += n;
                continue;
            }
            const size_t off = (at - plan_.head.size()) % plan_.unit.size();
            size_t n = std::min(limit - out.size(), plan_.unit.size() - off);
            if (!plan_.endless) n = std::min(n, Total() - at);
            out.append(plan_.unit, off, n);
            at += n;
        }
        return out;
    }

    void Loop() {
        LowerThreadPriority();
        size_t next_source = 0;
        while (!stop_) {
            size_t opened = 0;
            while (conns_.size() < static_cast<size_t>(plan_.count) && opened < kReopenPerTurn) {
                // Round robin over the sources, one address per new connection.
                const std::string& src = plan_.sources[next_source++ % plan_.sources.size()];
                const int fd = ConnectFrom(src.c_str(), port_, true);
                // A failed connect ends opening for this turn instead of retrying at once.
                if (fd < 0) break;
                conns_.push_back(Conn{fd, 0, Clock::now(), false});
                ++opened;
            }
            std::vector<pollfd> fds;
            fds.reserve(conns_.size());
            const auto now = Clock::now();
            for (const Conn& c : conns_) {
                short events = POLLIN;
                // Every connection waits for input so an answer or close is seen; output is asked
                // for only while script and rate budget remain.
                if (!Done(c) && Allowed(c, now) > c.sent) events |= POLLOUT;
                fds.push_back(pollfd{c.fd, events, 0});
            }
            // The result is not checked; revents stays zero for connections with nothing ready, so
            // the loop below skips them.
            poll(fds.data(), fds.size(), kTurnMs);
            uint64_t sent = 0, closed = 0, answered = 0;
            for (size_t i = 0; i < conns_.size(); ++i) {
                Conn& c = conns_[i];
                bool gone = false;
                if (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) {
                    char buf[4096];
                    // An answer is counted once per connection, on its first bytes; later bytes
                    // are only drained.
                    const ssize_t n = recv(c.fd, buf, sizeof buf, MSG_DONTWAIT);
                    if (n > 0 && !c.answered) {
                        c.answered = true;
                        ++answered;
                    }
                    // Zero is an orderly close; any error other than would-block ends the
                    // connection too.
                    gone = n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
                }
                if (!gone && (fds[i].revents & POLLOUT)) {
                    const size_t allowed = Allowed(c, Clock::now());
                    const std::string bytes =
                        NextBytes(c, std::min(kChunk, allowed > c.sent ? allowed - c.sent : 0));
                    const ssize_t n =
                        send(c.fd, bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
                    if (n > 0) {
                        c.sent += static_cast<size_t>(n);
                        sent += static_cast<uint64_t>(n);
                    } else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
                        gone = true;
                    }
                }
                if (gone) {
                    close(c.fd);
                    c.fd = -1;
                    ++closed;
                }
            }
            // Dropped connections leave the list here, and the next turn opens replacements.
            std::erase_if(conns_, [](const Conn& c) { return c.fd < 0; });
            // The turn's counts are published once, under the same mutex Figure takes.
            std::lock_guard<std::mutex> lock(mu_);
            sent_ += static_cast<double>(sent);
            closed_ += closed;
            answered_ += answered;
            open_ = conns_.size();
        }
    }

    int port_;
    FloodPlan plan_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::vector<Conn> conns_;
    std::mutex mu_;
    size_t open_ = 0;
    uint64_t closed_ = 0;
    uint64_t answered_ = 0;
    double sent_ = 0;
};

// Broken requests, each on its own connection, from a few threads; the answer's status class is
// counted.
class MalformedRequests : public IAttack {
  public:
    // Each entry is a complete request sent byte for byte on its own connection. post adds a
    // matching Content-Length, and nested is 100000 '[' followed by 100000 ']'.
    explicit MalformedRequests(int port) : port_(port) {
        const std::string host = "Host: 127.0.0.1\r\n";
        const std::string nested = std::string(100000, '[') + std::string(100000, ']');
        auto post = [&](const std::string& body) {
            return "POST /set HTTP/1.1\r\n" + host +
                   "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
        };
        requests_ = {
            "\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03 random TLS hello\r\n\r\n",
            "GARBAGE\r\n\r\n",
            "GET /data?device=Demo HTTP/9.9\r\n" + host + "\r\n",
            "GET /data?device=Demo HTTP/1.1\r\nNoColonHeader\r\n\r\n",
            "GET /data?device=" + std::string(20000, 'D') + " HTTP/1.1\r\n" + host + "\r\n",
            "GET /data?device=%zz%ff%c3 HTTP/1.1\r\n" + host + "\r\n",
            "GET / HTTP/1.1\r\n" + host + "X-Big: " + std::string(60000, 'x') + "\r\n\r\n",
            "POST /set HTTP/1.1\r\n" + host + "Content-Length: -5\r\n\r\n",
            "POST /set HTTP/1.1\r\n" + host + "Content-Length: abc\r\n\r\n",
            "POST /set HTTP/1.1\r\n" + host + "Content-Length: 99999999999999999999\r\n\r\n",
            "POST /set HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\n\r\nzz\r\nabc\r\n",
            post("{oops"),
            post(nested),
            post("{\"cmds\":[{\"uuid\":\"\xff\xfe\",\"device\":\"De\xc3\",\"tag\":\"\xed\xa0\x80\","
                 "\"val\":1,\"vt\":1}],\"sync\":1}"),
            post("{\"cmds\":[{\"device\":\"Demo\",\"tag\":\"Setpoint\",\"val\":\"nan\",\"vt\":2}],"
                 "\"sync\":1}"),
            post("{\"cmds\":[{\"device\":\"Demo\",\"tag\":\"Setpoint\",\"val\":\"1e999\",\"vt\":2}]"
                 "}"),
        };
    }
    ~MalformedRequests() override { Stop(); }

    void Start() override {
        // Two threads, each walking the list from the start with its own index, so both send every
        // request in turn.
        workers_.Run(2, [this](int, const std::atomic<bool>& stop) {
            LowerThreadPriority();
            for (size_t i = 0; !stop; ++i) Send(requests_[i % requests_.size()]);
        });
    }
    void Stop() override { workers_.Join(); }
    std::string Figure() override {
        std::lock_guard<std::mutex> lock(mu_);
        std::string text = std::to_string(total_) + " requests:";
        for (const auto& [status, n] : statuses_) text += " " + status + "=" + std::to_string(n);
        return text;
    }

  private:
    // Connects from 127.0.0.8. The 2 s timeouts bound both the send and the wait for an answer.
    // The status is the three characters after "HTTP/1.x " when at least 12 bytes came back;
    // anything else counts as "none".
    void Send(const std::string& request) {
        const int fd = ConnectFrom("127.0.0.8", port_);
        if (fd < 0) return;
        timeval tv{2, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        SendAll(fd, request);
        char buf[64] = {};
        const ssize_t n = recv(fd, buf, sizeof buf - 1, 0);
        close(fd);
        std::string status = "none";
        if (n >= 12 && std::strncmp(buf, "HTTP/1.", 7) == 0) status = std::string(buf + 9, 3);
        std::lock_guard<std::mutex> lock(mu_);
        ++total_;
        ++statuses_[status];
    }

    int port_;
    std::vector<std::string> requests_;
    Workers workers_;
    std::mutex mu_;
    uint64_t total_ = 0;
    std::map<std::string, uint64_t> statuses_;
};

std::vector<std::string> Hosts(int first, int n) {
    std::vector<std::string> out;
    for (int i = 0; i < n; ++i) out.push_back("127.0.0." + std::to_string(first + i));
    return out;
}

// Ends without the blank line; each plan appends its own length or encoding header and the final
// CRLF CRLF.
const std::string kSetHead = "POST /set HTTP/1.1\r\nHost: 127.0.0.1\r\n";

// Returns null for an unknown name, which Main reports.
std::unique_ptr<IAttack> MakeAttack(const std::string& name, int port) {
    FloodPlan plan;
    if (name == "idle") {
        // Connections with no head: they only connect and sit idle.
        plan.count = 2000;
        plan.sources = Hosts(2, 1);
    } else if (name == "slow") {
        plan.count = 300;
        plan.sources = Hosts(3, 1);
        plan.head = "GET /data?device=Demo HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ";
        plan.endless = true;
        // An endless header line at 1 byte per second per connection, so the header block never
        // ends.
        plan.bytes_per_sec = 1;
    } else if (name == "large") {
        // Spread over four hosts, so the bound on buffered bodies is what holds, not the cap per
        // host: every body stops one byte short of its declared length.
        plan.count = 255;
        plan.sources = Hosts(4, 4);
        plan.head = kSetHead + "Content-Length: 1048576\r\n\r\n";
        plan.body_bytes = 1048575;
    } else if (name == "huge_length" || name == "huge_chunked") {
        // Bodies far beyond any "/set", from 8 connections at 6 MB/s each (about a gigabit
        // link): a declared gigabyte, or an endless chunked stream.
        plan.count = 8;
        // 6 << 20 is 6291456 bytes per second per connection.
        plan.bytes_per_sec = 6 << 20;
        plan.sources = Hosts(9, 1);
        plan.endless = true;
        if (name == "huge_length") {
            plan.head = kSetHead + "Content-Length: 1073741824\r\n\r\n";
        } else {
            plan.head = kSetHead + "Transfer-Encoding: chunked\r\n\r\n";
            // Chunk sizes are hexadecimal, so "1000" announces exactly the 4096 bytes that follow;
            // the unit repeats as valid chunks with no final zero chunk.
            plan.unit = "1000\r\n" + std::string(4096, 'a') + "\r\n";
        }
    } else if (name == "malformed") {
        return std::make_unique<MalformedRequests>(port);
    } else {
        return nullptr;
    }
    return std::make_unique<ConnectionFlood>(port, std::move(plan));
}

// ---- SIGHUP and SIGTERM under synchronous "/set" load ----

size_t Discard(char*, size_t size, size_t n, void*) {
    return size * n;
}

// `clients` threads posting synchronous "/set" requests back to back on kept-alive connections.
class SetLoad {
  public:
    // Work starts in the constructor. Each client reuses one curl handle, so its connection stays
    // open between requests, and sends value 60 + i % 30 (client 35 sends 65). answered_ counts
    // each transfer that curl completes, whatever its HTTP status. After a failure the client
    // sleeps 20 ms before retrying, so a gateway refusing connections does not get a tight loop.
    SetLoad(int port, int clients) {
        const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/set";
        workers_.Run(clients, [this, url](int i, const std::atomic<bool>& stop) {
            const std::string body =
                "{\"sync\":1,\"sync_to\":2,\"cmds\":[{\"device\":\"Demo\",\"tag\":\"Setpoint\","
                "\"val\":\"" +
                std::to_string(60 + i % 30) + "\",\"vt\":2}]}";
            CURL* curl = curl_easy_init();
            curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
            curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
            curl_easy_setopt(curl, CURLOPT_TIMEOUT, 5L);
            curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
            curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &Discard);
            while (!stop) {
                if (curl_easy_perform(curl) == CURLE_OK)
                    answered_ += 1;
                else
                    std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
            curl_easy_cleanup(curl);
        });
    }
    // Joining waits for each client to finish its current request, which takes at most the 5 s
    // curl timeout.
    ~SetLoad() { workers_.Join(); }
    uint64_t answered() const { return answered_; }

  private:
    std::atomic<uint64_t> answered_{0};
    Workers workers_;
};

// Each run: 0.5 s of load, SIGHUP, 1.5 s for the apply, a count, another 0.5 s and the check. Stop
// then sends SIGTERM while the load still runs, and an exit that takes longer than 30 s shows as
// -1 among the statuses. load is destroyed before gw, so its clients stop before the gateway's
// destructor runs.
void RunSignals(int runs) {
    std::printf("\nSIGHUP and SIGTERM while 50 clients post synchronous \"/set\" in a loop:\n");
    int kept = 0, clean = 0;
    std::map<int, int> exits;
    for (int run = 0; run < runs; ++run) {
        Gateway gw;
        if (!gw.Start()) {
            std::printf("  run %d: the gateway did not start\n", run + 1);
            continue;
        }
        const Probe probe = HttpDataProbe(gw.http_port());
        SetLoad load(gw.http_port(), 50);
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        gw.Signal(SIGHUP);
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        const uint64_t before = load.answered();
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        // Kept serving: alive, "/data" answers and "/set" answers keep coming after the apply.
        if (gw.Alive() && probe() && load.answered() > before) ++kept;
        const int status = gw.Stop();
        ++exits[status];
        if (status == 0) ++clean;
    }
    std::printf(
        "  SIGHUP: kept serving in %d of %d runs\n  SIGTERM: exit 0 in %d of %d runs "
        "(exit statuses:",
        kept, runs, clean, runs);
    for (const auto& [status, n] : exits) std::printf(" %d x%d", status, n);
    std::printf(")\n");
}

// --seconds sets only the measurement length, and --runs only the signal runs. An unknown scenario
// is reported only when its turn comes, after earlier ones have run. Each scenario gets a fresh
// gateway; the attack is declared after it, so it is stopped and destroyed first. The header is
// printed before the first table row, so a run of only "signals" prints no table.
int Main(int argc, char** argv) {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    ScenarioTimes times;
    int runs = 20;
    std::vector<std::string> names;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--seconds") == 0 && i + 1 < argc)
            times.measure_sec = std::atof(argv[++i]);
        else if (std::strcmp(argv[i], "--runs") == 0 && i + 1 < argc)
            runs = std::atoi(argv[++i]);
        else
            names.push_back(argv[i]);
    }
    if (names.empty())
        names = {"idle", "slow", "large", "huge_length", "huge_chunked", "malformed", "signals"};
    bool header = false;
    for (const std::string& name : names) {
        if (name == "signals") {
            RunSignals(runs);
            continue;
        }
        Gateway gw;
        if (!gw.Start()) return 1;
        std::unique_ptr<IAttack> attack = MakeAttack(name, gw.http_port());
        if (!attack) {
            std::fprintf(stderr, "unknown scenario %s\n", name.c_str());
            return 2;
        }
        if (!header) {
            PrintHeader();
            header = true;
        }
        PrintRow(name, RunScenario(gw, *attack, HttpDataProbe(gw.http_port()), times));
    }
    return 0;
}

}  // namespace
}  // namespace kestrel::hostile

int main(int argc, char** argv) {
    return kestrel::hostile::Main(argc, argv);
}
