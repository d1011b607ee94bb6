/*
 * Starts the gateway as a forked child on a private temporary copy of the demo project, with its
 * ports rewritten to free ones and a datagram listener standing in for the service manager's
 * notify socket, then measures it. Gateway::Start must succeed before the sampling calls: RssKb
 * and CpuSec read /proc for the child's pid, and NotifyListener records watchdog ping times on its
 * own thread. RunScenario ties these together: it measures a Probe quietly, runs an IAttack while
 * an RssWatch thread tracks peak memory, measures again, stops the attack and checks the gateway
 * after a settle pause. PrintHeader and PrintRow turn each ScenarioResult into one fixed-width
 * table row.
 */
#include "bench/hostile/harness.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <modbus/modbus.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string_view>

#include "kestrel/testing/free_port.h"

namespace kestrel::hostile {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Start polls "/data" for at most 30 s before giving up and printing the gateway's log.
constexpr int kStartWaitMs = 30000;
// Passed to curl as CURLOPT_TIMEOUT_MS, so a request still unanswered after 5 s counts as a failed
// sample.
constexpr long kProbeTimeoutMs = 5000;

// Fractional milliseconds, so latencies below one millisecond keep their digits.
double MsSince(Clock::time_point t) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

// A file that cannot be opened yields an empty string, which ReplaceIn then reports as a missing
// attribute.
std::string ReadFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Replaces the one attribute text `from` by `to`; false when the demo no longer holds it.
bool ReplaceIn(const fs::path& path, const std::string& from, const std::string& to) {
    // Only the first occurrence is replaced, and the file is then rewritten whole with truncation.
    std::string text = ReadFile(path);
    const size_t at = text.find(from);
    if (at == std::string::npos) return false;
    text.replace(at, from.size(), to);
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    return true;
}

// Port 20123 gives port="20123", the same form as the literals Start searches for.
std::string PortAttr(int port) {
    return "port=\"" + std::to_string(port) + "\"";
}

// Drops the response body; returning size * n tells curl every byte was taken, so the transfer is
// not aborted.
size_t Discard(char*, size_t size, size_t n, void*) {
    return size * n;
}

// Runs once per process through the function-local static in HttpDataProbe.
struct CurlInit {
    CurlInit() { curl_global_init(CURL_GLOBAL_DEFAULT); }
};

}  // namespace

// Binding to `source` before connecting makes the gateway see that address as the peer; port 0
// lets the kernel choose the local port. In nonblocking mode EINPROGRESS counts as success, and
// the caller learns the outcome through poll.
int ConnectFrom(const char* source, int port, bool nonblocking) {
    const int s =
        socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | (nonblocking ? SOCK_NONBLOCK : 0), 0);
    if (s < 0) return -1;
    sockaddr_in from{};
    from.sin_family = AF_INET;
    inet_pton(AF_INET, source, &from.sin_addr);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(s, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
        (connect(s, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0 && errno != EINPROGRESS)) {
        close(s);
        return -1;
    }
    return s;
}

// Nice 19 is the lowest priority; on Linux, setpriority with a thread id changes only that thread,
// not the whole process.
void LowerThreadPriority() {
    setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), 19);
}

// Loops because send may take only part of the buffer; MSG_NOSIGNAL makes a closed peer an error
// return instead of SIGPIPE, and any zero or negative result, including an SO_SNDTIMEO timeout,
// ends with false.
bool SendAll(int fd, const std::string& data) {
    size_t sent = 0;
    while (sent < data.size()) {
        const ssize_t n = send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return false;
        sent += static_cast<size_t>(n);
    }
    return true;
}

// ---- the notify socket ----

NotifyListener::~NotifyListener() {
    // stop_ is set first so the reader leaves its loop within one 100 ms poll, and it is joined
    // before the descriptor it polls is closed; the socket file is unlinked last.
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) close(fd_);
    if (!path_.empty()) unlink(path_.c_str());
}

bool NotifyListener::Open(const std::string& path) {
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    // sun_path needs room for a terminating zero, which comes from the value-initialised struct,
    // so a path filling the whole array is refused.
    if (path.size() >= sizeof a.sun_path) return false;
    std::copy(path.begin(), path.end(), a.sun_path);
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return false;
    path_ = path;
    // The poll timeout of 100 ms lets the thread recheck stop_. Each datagram is timestamped on
    // arrival, before the text search and the lock, and notify messages without WATCHDOG=1 are
    // dropped.
    thread_ = std::thread([this] {
        char buf[4096];
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0) continue;
            const ssize_t n = recv(fd_, buf, sizeof buf, 0);
            if (n <= 0) continue;
            const auto now = Clock::now();
            if (std::string_view(buf, static_cast<size_t>(n)).find("WATCHDOG=1") ==
                std::string_view::npos)
                continue;
            std::lock_guard<std::mutex> lock(mu_);
            pings_.push_back(now);
        }
    });
    return true;
}

// Only pings in (from, to] count, and each gap runs from the previous counted ping, or from `from`
// for the first; the tail up to `to` counts too. Window 0..10000 ms with pings at 1000 and 2000
// gives gaps 1000, 1000 and 8000, so 8000.
double NotifyListener::LargestGapMs(Clock::time_point from, Clock::time_point to) {
    std::lock_guard<std::mutex> lock(mu_);
    double largest = 0;
    Clock::time_point last = from;
    for (const Clock::time_point t : pings_) {
        if (t <= from || t > to) continue;
        largest = std::max(largest, std::chrono::duration<double, std::milli>(t - last).count());
        last = t;
    }
    return std::max(largest, std::chrono::duration<double, std::milli>(to - last).count());
}

// Counts every ping since Open, not those of any window.
size_t NotifyListener::Pings() {
    std::lock_guard<std::mutex> lock(mu_);
    return pings_.size();
}

// ---- the gateway ----

Gateway::~Gateway() {
    // A still-running gateway is killed outright and reaped so no zombie remains; the temporary
    // home is then removed, ignoring errors.
    if (Alive()) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    if (!home_.empty()) {
        std::error_code ec;
        fs::remove_all(home_, ec);
    }
}

bool Gateway::Start() {
    // mkdtemp rewrites the XXXXXX in place, so the template must be a writable array.
    char dir[] = "/tmp/kestrel-hostile-XXXXXX";
    if (mkdtemp(dir) == nullptr) return false;
    home_ = dir;
    // This overload throws on failure instead of returning false.
    fs::copy(KESTREL_DEMO_DIR, home_, fs::copy_options::recursive);
    // Below the ephemeral range: the attacks open thousands of client sockets.
    http_port_ = testing::FreePort(testing::PortRange::kBelowEphemeral);
    modbus_port_ = testing::FreePort(testing::PortRange::kBelowEphemeral);
    monitor_port_ = testing::FreePort(testing::PortRange::kBelowEphemeral);
    const fs::path project = fs::path(home_) / "xoproject" / "ks_opc.xml";
    // All three substitutions must succeed; if any attribute is missing, Start stops here instead
    // of running the gateway on ports other runs might share.
    if (!ReplaceIn(project, "port=\"8080\"", PortAttr(http_port_)) ||
        !ReplaceIn(project, "port=\"1502\"", PortAttr(modbus_port_)) ||
        !ReplaceIn(fs::path(home_) / "kestrel.xml", "port=\"9210\"", PortAttr(monitor_port_))) {
        std::fprintf(stderr, "the demo project no longer has the ports this harness replaces\n");
        return false;
    }
    const std::string log = home_ + "/kestrel.log";
    // The listener must be bound before fork so that NOTIFY_SOCKET in the child names an existing
    // socket.
    if (!notify_.Open(home_ + "/notify.sock")) {
        std::fprintf(stderr, "cannot open the notify socket in %s\n", home_.c_str());
        return false;
    }
    pid_ = fork();
    if (pid_ < 0) return false;
    if (pid_ == 0) {
        // Never outlive the harness, whatever ends it.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        // Standard output and error both go to kestrel.log, which Log reads back.
        const int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(fd, STDOUT_FILENO);
        dup2(fd, STDERR_FILENO);
        // Clears the signal mask inherited from the harness, so the SIGTERM and SIGHUP sent by
        // Stop and Signal reach the gateway.
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        // As systemd starts the unit: pings are asked for and go to the harness.
        setenv("NOTIFY_SOCKET", notify_.path().c_str(), 1);
        setenv("WATCHDOG_USEC", std::to_string(kWatchdogUsec).c_str(), 1);
        // Removed so a WATCHDOG_PID inherited from the harness's own environment cannot name a
        // process other than the child.
        unsetenv("WATCHDOG_PID");
        // Another build of the gateway can be measured with the same attacks.
        const char* program = std::getenv("KESTREL_HOSTILE_BINARY");
        // argv[0] is "kestrel" whichever binary runs; _exit after a failed exec skips the atexit
        // handlers and static destructors the child copied from the harness.
        execl(program != nullptr ? program : KESTREL_BINARY, "kestrel", "--home", home_.c_str(),
              "--headless", "--no-watchdog", static_cast<char*>(nullptr));
        _exit(127);
    }
    // Ready means a "/data" request answers 200. The loop checks every 100 ms and stops early when
    // the child has already exited, for example because exec failed.
    const Probe ready = HttpDataProbe(http_port_);
    const auto begin = Clock::now();
    while (MsSince(begin) < kStartWaitMs) {
        if (!Alive()) break;
        if (ready()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    std::fprintf(stderr, "the gateway did not come up; its log:\n%s\n", Log().c_str());
    return false;
}

// Reaps without blocking. On exit it stores the status the way a shell reports it, the exit code
// or 128 plus the signal (SIGKILL gives 137), and sets pid_ to -1 so later calls and the
// destructor skip the process. An error from waitpid also returns false.
bool Gateway::Alive() {
    if (pid_ <= 0) return false;
    int status = 0;
    const pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == 0) return true;
    if (r == pid_) {
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        pid_ = -1;
    }
    return false;
}

// In the VmRSS line of /proc/<pid>/status, atol skips the blanks after the colon and stops at the
// " kB" suffix.
long Gateway::RssKb() const {
    if (pid_ <= 0) return 0;
    std::ifstream in("/proc/" + std::to_string(pid_) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
    }
    return 0;
}

double Gateway::CpuSec() const {
    if (pid_ <= 0) return 0;
    const std::string stat = ReadFile("/proc/" + std::to_string(pid_) + "/stat");
    // Fields after the command name, which is in parentheses and may hold blanks.
    const size_t end = stat.rfind(')');
    if (end == std::string::npos) return 0;
    std::istringstream in(stat.substr(end + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && in >> field; ++i) {
        if (i == 14) utime = std::strtoull(field.c_str(), nullptr, 10);
        if (i == 15) stime = std::strtoull(field.c_str(), nullptr, 10);
    }
    return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

void Gateway::Signal(int sig) const {
    if (pid_ > 0) kill(pid_, sig);
}

// Checks every 10 ms, and a timely exit returns the status Alive recorded. After the timeout the
// child is killed and reaped here without Alive, so status_ is left unchanged and -1 is returned.
int Gateway::Stop(int timeout_ms) {
    if (!Alive()) return status_;
    kill(pid_, SIGTERM);
    const auto begin = Clock::now();
    while (MsSince(begin) < timeout_ms) {
        if (!Alive()) return status_;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
    return -1;
}

std::string Gateway::Log() const {
    return ReadFile(fs::path(home_) / "kestrel.log");
}

// ---- measuring ----

double Latency::Percentile(double p) const {
    // Nearest rank on a sorted copy: rank = ceil(p / 100 * n), then index rank - 1, clamped to the
    // array. With 200 samples p99 gives rank 198, the 198th smallest; p = 0 gives the smallest,
    // and no samples give 0.
    if (ms.empty()) return 0;
    std::vector<double> sorted = ms;
    std::sort(sorted.begin(), sorted.end());
    const size_t rank =
        static_cast<size_t>(std::ceil(p / 100.0 * static_cast<double>(sorted.size())));
    return sorted[std::min(sorted.size() - 1, rank == 0 ? 0 : rank - 1)];
}

// The context sits in a shared_ptr whose deleter closes and then frees it, so copies of the
// returned Probe share one connection, released with the last copy. The connected flag is shared
// the same way: each call connects lazily, and a failed or short read closes the link so the next
// call reconnects. The response timeout is 5 s.
Probe KeptMasterProbe(int port) {
    struct Free {
        void operator()(modbus_t* ctx) const {
            modbus_close(ctx);
            modbus_free(ctx);
        }
    };
    auto master = std::shared_ptr<modbus_t>(modbus_new_tcp("127.0.0.1", port), Free{});
    modbus_set_slave(master.get(), kProbeUnit);
    modbus_set_response_timeout(master.get(), 5, 0);
    auto connected = std::make_shared<bool>(false);
    return [master, connected] {
        uint16_t regs[kProbeRegisters];
        if (!*connected) *connected = modbus_connect(master.get()) == 0;
        if (*connected &&
            modbus_read_registers(master.get(), 0, kProbeRegisters, regs) == kProbeRegisters)
            return true;
        modbus_close(master.get());
        *connected = false;
        return false;
    };
}

// Each call makes a new curl handle, and FORBID_REUSE a new connection, so every sample includes
// connect time. NOSIGNAL keeps curl from using signals for its timeout in this multithreaded
// process; only status 200 passes, and a transport error leaves status at 0.
Probe HttpDataProbe(int port) {
    static CurlInit init;
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/data?device=Demo";
    return [url] {
        CURL* curl = curl_easy_init();
        if (curl == nullptr) return false;
        curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
        curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, kProbeTimeoutMs);
        curl_easy_setopt(curl, CURLOPT_FORBID_REUSE, 1L);
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &Discard);
        long status = 0;
        if (curl_easy_perform(curl) == CURLE_OK)
            curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
        curl_easy_cleanup(curl);
        return status == 200;
    };
}

// Each sample times only the probe call, not the pause, and failed probes still add their time. A
// probe started just before the deadline runs to its own timeout, so the loop can overrun
// `seconds` by that much.
Latency Measure(const Probe& probe, double seconds, int pause_ms) {
    Latency out;
    const auto end = Clock::now() + std::chrono::duration<double>(seconds);
    while (Clock::now() < end) {
        const auto t = Clock::now();
        const bool ok = probe();
        out.ms.push_back(MsSince(t));
        if (!ok) ++out.failures;
        if (pause_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms));
    }
    return out;
}

// Sampling begins at once on another thread that reads gateway_, so the Gateway must outlive the
// watch. peak_ is atomic because PeakKb reads it from the calling thread.
RssWatch::RssWatch(const Gateway& gateway) : gateway_(gateway) {
    thread_ = std::thread([this] {
        while (!stop_) {
            peak_ = std::max(peak_.load(), gateway_.RssKb());
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    });
}

// The thread sees stop_ within one 50 ms sleep.
RssWatch::~RssWatch() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
}

// One more sample now, so a peak reached since the last 50 ms sample still counts.
long RssWatch::PeakKb() {
    return std::max(peak_.load(), gateway_.RssKb());
}

// Three phases in fixed order: quiet measurement, attack (started, left to ramp, measured, Figure
// read, then stopped) and a settle pause. CPU percent is CPU seconds over wall seconds: 1.5 s in 5
// s gives 30, so one fully busy core shows 100. The ping window during the attack starts at attack
// start, so it includes the ramp.
ScenarioResult RunScenario(Gateway& gateway, IAttack& attack, const Probe& probe,
                           const ScenarioTimes& times) {
    ScenarioResult r;
    const auto cpu_pct = [&](double since, Clock::time_point t) {
        return 100.0 * (gateway.CpuSec() - since) / (MsSince(t) / 1000.0);
    };
    double cpu = gateway.CpuSec();
    auto t = Clock::now();
    r.quiet = Measure(probe, times.measure_sec);
    r.cpu_quiet_pct = cpu_pct(cpu, t);
    r.ping_gap_ms[0] = gateway.Notify().LargestGapMs(t, Clock::now());
    r.rss_before_kb = gateway.RssKb();
    {
        // The watch lives only in this block, so it samples from before attack start until after
        // Stop, and its peak is read before it ends.
        RssWatch watch(gateway);
        const auto attack_start = Clock::now();
        attack.Start();
        std::this_thread::sleep_for(std::chrono::duration<double>(times.ramp_sec));
        cpu = gateway.CpuSec();
        t = Clock::now();
        r.attack = Measure(probe, times.measure_sec);
        r.cpu_attack_pct = cpu_pct(cpu, t);
        r.figure = attack.Figure();
        attack.Stop();
        r.rss_peak_kb = watch.PeakKb();
        r.ping_gap_ms[1] = gateway.Notify().LargestGapMs(attack_start, Clock::now());
    }
    const auto settle = Clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(times.settle_sec));
    r.rss_after_kb = gateway.RssKb();
    r.ping_gap_ms[2] = gateway.Notify().LargestGapMs(settle, Clock::now());
    // Up needs both a living process and one more successful probe after the settle.
    r.up = gateway.Alive() && probe();
    return r;
}

// The column widths here match PrintRow; the second line puts units under their columns.
void PrintHeader() {
    // Latencies depend on what else the machine runs; say how busy it was.
    std::printf("machine: %ld cores, load average %s", sysconf(_SC_NPROCESSORS_ONLN),
                ReadFile("/proc/loadavg").c_str());
    // kPromisedPingMs is half of WATCHDOG_USEC in milliseconds, 15000.
    std::printf("watchdog: WATCHDOG_USEC=%ld, the gateway promises a ping every %.0f ms at most\n",
                kWatchdogUsec, kPromisedPingMs);
    std::printf("%-10s %-15s %-15s %-9s %-11s %-20s %-20s %-3s %s\n", "scenario", "quiet med/p99",
                "attack med/p99", "failed", "CPU % q/a", "RSS MB bef/peak/aft",
                "ping gap bef/dur/aft", "up", "attack");
    std::printf("%-10s %-15s %-15s %-9s %-11s %-20s %-20s\n", "", "(ms)", "(ms)", "", "", "",
                "(ms)");
}

// Memory goes from kB to MB by dividing by 1024, and "failed" covers only the attack measurement,
// as failures/samples. The flush makes each row appear when its scenario ends, even when stdout is
// piped.
void PrintRow(const std::string& name, const ScenarioResult& r) {
    char quiet[32], attacked[32], failed[24], cpu[24], rss[40], gaps[48];
    std::snprintf(quiet, sizeof quiet, "%.2f / %.2f", r.quiet.Median(), r.quiet.P99());
    std::snprintf(attacked, sizeof attacked, "%.2f / %.2f", r.attack.Median(), r.attack.P99());
    std::snprintf(failed, sizeof failed, "%zu/%zu", r.attack.failures, r.attack.ms.size());
    std::snprintf(cpu, sizeof cpu, "%.0f / %.0f", r.cpu_quiet_pct, r.cpu_attack_pct);
    std::snprintf(rss, sizeof rss, "%.1f / %.1f / %.1f", r.rss_before_kb / 1024.0,
                  r.rss_peak_kb / 1024.0, r.rss_after_kb / 1024.0);
    // A gap over the promise is marked: systemd would count it against the watchdog.
    const double worst = std::max({r.ping_gap_ms[0], r.ping_gap_ms[1], r.ping_gap_ms[2]});
    std::snprintf(gaps, sizeof gaps, "%.0f / %.0f / %.0f%s", r.ping_gap_ms[0], r.ping_gap_ms[1],
                  r.ping_gap_ms[2], worst > kPromisedPingMs ? " LATE" : "");
    std::printf("%-10s %-15s %-15s %-9s %-11s %-20s %-20s %-3s %s\n", name.c_str(), quiet, attacked,
                failed, cpu, rss, gaps, r.up ? "yes" : "NO", r.figure.c_str());
    std::fflush(stdout);
}

// Resets stop_, then starts each thread with its index and a reference to the shared stop_; each
// body must loop until that flag is set, which Join waits for.
void Workers::Run(int threads, std::function<void(int, const std::atomic<bool>&)> body) {
    stop_ = false;
    for (int i = 0; i < threads; ++i) threads_.emplace_back([this, body, i] { body(i, stop_); });
}

// The list is cleared after joining, so a second Join, such as the destructor's after Stop, does
// nothing.
void Workers::Join() {
    stop_ = true;
    for (auto& t : threads_) t.join();
    threads_.clear();
}

}  // namespace kestrel::hostile
