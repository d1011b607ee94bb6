#pragma once
// The shared part of the hostile-load suite: a Release gateway started on a copy of the demo
// project with its own free ports, a normal client's latency, the gateway's resident memory
// before, during and after an attack, and one printed row per scenario beside the same figure
// measured without the attack. Attackers connect from other loopback addresses (127.0.0.2 ...),
// so they look like other hosts while every byte still goes to 127.0.0.1.
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kestrel::hostile {

// A TCP connection from `source` (a 127.x.y.z address) to 127.0.0.1:port; -1 on failure. With
// `nonblocking` the connect may still be in progress when it returns.
int ConnectFrom(const char* source, int port, bool nonblocking = false);

// Lowers the calling thread to the least priority. Attack threads call it: on a plant network the
// attacker's own work runs on another machine, not on the gateway's processors, and the figures
// should show what the gateway does with the traffic rather than who wins the CPU.
void LowerThreadPriority();

// Sends all of `data` on a blocking socket; false when the peer closed.
bool SendAll(int fd, const std::string& data);

// The unit's WatchdogSec=30, and the interval the gateway promises by it: a ping at least every
// half period (it sends one each second).
constexpr long kWatchdogUsec = 30 * 1000 * 1000;
constexpr double kPromisedPingMs = kWatchdogUsec / 2 / 1000.0;

// Plays systemd's notify socket: a datagram socket the gateway finds in $NOTIFY_SOCKET, read on
// a thread that notes the time of every "WATCHDOG=1".
class NotifyListener {
  public:
    NotifyListener() = default;
    ~NotifyListener();
    NotifyListener(const NotifyListener&) = delete;
    NotifyListener& operator=(const NotifyListener&) = delete;

    bool Open(const std::string& path);
    const std::string& path() const { return path_; }
    // The longest time without a ping between `from` and `to` (both ends count as edges, so a
    // gateway silent through the whole window shows the window's length).
    double LargestGapMs(std::chrono::steady_clock::time_point from,
                        std::chrono::steady_clock::time_point to);
    size_t Pings();

  private:
    int fd_ = -1;
    std::string path_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::mutex mu_;
    std::vector<std::chrono::steady_clock::time_point> pings_;
};

// The gateway program on a private copy of the demo project.
class Gateway {
  public:
    Gateway() = default;
    ~Gateway();
    Gateway(const Gateway&) = delete;
    Gateway& operator=(const Gateway&) = delete;

    // Copies the demo home into a fresh temporary directory, gives the HTTP, Modbus and remote
    // monitor servers free ports, starts the gateway headless without its watchdog and waits
    // until "/data" answers. False (with a message on stderr) when it did not come up. The
    // program is the gateway of the same build, or $KESTREL_HOSTILE_BINARY when set.
    bool Start();
    bool Alive();
    // Resident memory in kB, 0 when the process is gone.
    long RssKb() const;
    // Processor time the gateway used so far (user and system), in seconds.
    double CpuSec() const;
    void Signal(int sig) const;
    // SIGTERM and wait up to timeout_ms; the exit status (128 + signal when killed), -1 when it
    // did not end in time (it is then killed).
    int Stop(int timeout_ms = 30000);

    pid_t pid() const { return pid_; }
    int http_port() const { return http_port_; }
    int modbus_port() const { return modbus_port_; }
    int monitor_port() const { return monitor_port_; }
    const std::string& home() const { return home_; }
    // The gateway's standard error (its log) so far.
    std::string Log() const;
    // Its watchdog pings (it runs as under the unit's WatchdogSec=).
    NotifyListener& Notify() { return notify_; }

  private:
    pid_t pid_ = -1;
    int status_ = -1;
    int http_port_ = 0;
    int modbus_port_ = 0;
    int monitor_port_ = 0;
    std::string home_;
    NotifyListener notify_;
};

// Latency samples of one client, in milliseconds; a failed request counts with its elapsed time
// and in `failures`.
struct Latency {
    std::vector<double> ms;
    size_t failures = 0;
    double Percentile(double p) const;
    double Median() const { return Percentile(50); }
    double P99() const { return Percentile(99); }
};

// One request of the normal client: true when it got the answer it expects.
using Probe = std::function<bool()>;

// A "/data" request for the demo device over a fresh connection from 127.0.0.1, as a client that
// polls now and then would make it; answers within 5 s or fails.
Probe HttpDataProbe(int port);

// Registers read by a Modbus probe: unit 1, holding registers 0 onwards.
constexpr int kProbeUnit = 1;
constexpr int kProbeRegisters = 12;

// A Modbus master on one kept connection, reconnecting after a failure, as a polling master runs;
// each request reads kProbeRegisters holding registers.
Probe KeptMasterProbe(int port);

// Runs `probe` back to back (pause_ms between requests) for `seconds`.
Latency Measure(const Probe& probe, double seconds, int pause_ms = 5);

// Samples a process's resident memory every 50 ms and keeps the peak.
class RssWatch {
  public:
    explicit RssWatch(const Gateway& gateway);
    ~RssWatch();
    long PeakKb();

  private:
    const Gateway& gateway_;
    std::atomic<bool> stop_{false};
    std::atomic<long> peak_{0};
    std::thread thread_;
};

// An attack runs on its own threads between Start and Stop; Figure says what it achieved (for
// instance how many connections it held) in a few words.
class IAttack {
  public:
    virtual ~IAttack() = default;
    virtual void Start() = 0;
    virtual void Stop() = 0;
    virtual std::string Figure() = 0;
};

struct ScenarioTimes {
    double measure_sec = 5;  // each latency measurement
    double ramp_sec = 2;     // attack running before the measurement starts
    double settle_sec = 3;   // after the attack, before memory is read again
};

struct ScenarioResult {
    Latency quiet;             // the normal client without the attack
    Latency attack;            // the normal client during the attack
    double cpu_quiet_pct = 0;  // the gateway's share of one core while measuring
    double cpu_attack_pct = 0;
    long rss_before_kb = 0;
    long rss_peak_kb = 0;
    long rss_after_kb = 0;
    // The longest time without a watchdog ping: before (while measuring quiet), during and after
    // the attack (until memory is read again).
    double ping_gap_ms[3] = {0, 0, 0};
    bool up = false;  // process alive and the probe answered after the attack
    std::string figure;
};

ScenarioResult RunScenario(Gateway& gateway, IAttack& attack, const Probe& probe,
                           const ScenarioTimes& times = {});

// The table: one row per scenario, quiet and attacked latency side by side.
void PrintHeader();
void PrintRow(const std::string& name, const ScenarioResult& result);

// Repeats `body` on `threads` threads until `stop` is set; each call gets its thread index.
class Workers {
  public:
    Workers() = default;
    ~Workers() { Join(); }
    void Run(int threads, std::function<void(int, const std::atomic<bool>& stop)> body);
    void Join();

  private:
    std::atomic<bool> stop_{false};
    std::vector<std::thread> threads_;
};

}  // namespace kestrel::hostile
