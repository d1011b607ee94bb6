// The gateway as a real process with an MQTT channel: killed while the broker is away, it sends
// on its next start everything its buffer held; killed while connected, the broker says so with
// its Last Will.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <rapidjson/document.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "kestrel/channels/mqtt/tests/mq_test_support.h"
#include "kestrel/testing/temp_home.h"

namespace kestrel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using mqtest::Received;

// Runs the gateway binary named by KESTREL_BINARY as a child process, with its stderr in
// "<tag>.stderr" under the home. The child exits with 127 if exec fails. Kill sends SIGKILL and
// reaps the child, so the gateway gets no clean shutdown. The destructor kills it too, so a failed
// assertion leaves no gateway running.
class Gateway {
  public:
    Gateway(const fs::path& home, const std::string& tag) {
        const char* bin = std::getenv("KESTREL_BINARY");
        const std::string err = (home / (tag + ".stderr")).string();
        pid_ = ::fork();
        if (pid_ == 0) {
            // The file is opened in the child and made its stderr before exec, so the parent's
            // stderr is untouched.
            const int fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            ::dup2(fd, 2);
            ::execl(bin, bin, "--home", home.c_str(), "--headless", "--no-watchdog", nullptr);
            ::_exit(127);
        }
    }
    ~Gateway() { Kill(); }
    void Kill() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

  private:
    pid_t pid_ = -1;
};

// The payloads in the buffer file, oldest first, read as another program would.
std::vector<std::string> BufferedPayloads(const fs::path& file) {
    std::vector<std::string> out;
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt* q = nullptr;
        // A failed prepare leaves q null; the loop is then skipped, and finalize of null does
        // nothing.
        sqlite3_prepare_v2(db, "SELECT payload FROM msg ORDER BY id", -1, &q, nullptr);
        while (q != nullptr && sqlite3_step(q) == SQLITE_ROW)
            out.emplace_back(static_cast<const char*>(sqlite3_column_blob(q, 0)),
                             static_cast<size_t>(sqlite3_column_bytes(q, 0)));
        sqlite3_finalize(q);
    }
    sqlite3_close(db);
    return out;
}

// True when every payload of `stored` is among `messages`, in the order it was stored.
bool ArrivedInOrder(const std::vector<Received>& messages, const std::vector<std::string>& stored) {
    // A subsequence match: other messages and repeats may come in between. Example: stored {A, B}
    // with A, A, X, B received is true; B, A leaves next at 1 and is false.
    size_t next = 0;
    for (const Received& m : messages)
        if (next < stored.size() && m.payload == stored[next]) ++next;
    return next == stored.size();
}

// Same polling as in the broker tests, but in seconds and every 50 ms.
bool WaitUntil(const std::function<bool()>& ready, std::chrono::seconds limit = 30s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (ready()) return true;
        std::this_thread::sleep_for(50ms);
    }
    return ready();
}

// The demo home with its own servers off, an MQTT channel to `broker` as client `cid`, and the
// plant's counter stepping 20 times a second.
void MakeMqttHome(testing::TempHome& temp, const mqtest::Broker& broker, const std::string& cid) {
    const fs::path home = temp.path();
    temp.CopyFrom(testing::SourceDir() / "examples/demo");
    const fs::path list = home / "xoproject/ks_opc.xml";
    ASSERT_TRUE(testing::ReplaceInFile(list, "cflg=\"1\" pflg=\"0\" port=\"1502\"",
                                       "cflg=\"0\" pflg=\"0\" port=\"1502\""));
    ASSERT_TRUE(testing::ReplaceInFile(list, "cflg=\"1\" pflg=\"1\"", "cflg=\"0\" pflg=\"1\""));
    ASSERT_TRUE(testing::ReplaceInFile(
        list, "</tx>",
        "<ch drv=\"4\" name=\"mqtt\" desc=\"\" cflg=\"1\" pflg=\"0\" port=\"" +
            std::to_string(broker.plain_port()) + "\" host=\"127.0.0.1\" cid=\"" + cid +
            "\" pubms=\"50\"/>\n</tx>"));
    ASSERT_TRUE(testing::ReplaceInFile(home / "kestrel.xml", "port=\"9210\"", "port=\"0\""));
    ASSERT_TRUE(testing::ReplaceInFile(home / "opcsim.xml", "step=\"1\" period=\"1\"",
                                       "step=\"1\" period=\"0.05\""));
}

TEST(MqttGatewayProcess, KilledDuringOutageSendsItsBufferOnNextStartAndWillSaysOffline) {
    testing::TempHome temp("mqproc");
    const fs::path home = temp.path();
    mqtest::Broker broker(temp / "broker");
    ASSERT_TRUE(broker.Start()) << broker.log();
    ASSERT_NO_FATAL_FAILURE(MakeMqttHome(temp, broker, "gw-proc"));

    // The subscriber is made while the broker runs, then the broker stops, so the gateway starts
    // with no broker to reach.
    mqtest::Subscriber sub(broker.plain_port(), "kestrel/gw-proc/#", "proc-subscriber");
    ASSERT_TRUE(sub.WaitSubscribed());
    broker.Stop();

    const fs::path buffer = home / "mqtt/gw-proc.db";
    std::vector<std::string> kept;
    {
        // The gateway is killed once the file holds 20 messages; kept is read after the kill, as
        // the kill left the file.
        Gateway gateway(home, "first");
        ASSERT_TRUE(WaitUntil([&] { return BufferedPayloads(buffer).size() >= 20; }))
            << testing::ReadWholeFile(temp / "first.stderr");
        gateway.Kill();
        kept = BufferedPayloads(buffer);
    }
    ASSERT_GE(kept.size(), 20u);

    // The broker starts before the second gateway, which must send what the first one buffered.
    ASSERT_TRUE(broker.Start());
    Gateway again(home, "second");
    // Every message the killed gateway had buffered arrives, in the order it was buffered.
    ASSERT_TRUE(sub.WaitFor(
        [&](const std::vector<Received>& messages) { return ArrivedInOrder(messages, kept); }, 60))
        << testing::ReadWholeFile(temp / "second.stderr") << broker.log();
    ASSERT_TRUE(sub.WaitFor([](const std::vector<Received>& messages) {
        return std::any_of(messages.begin(), messages.end(), [](const Received& m) {
            return m.topic == "kestrel/gw-proc/status" && m.payload == "online";
        });
    }));

    // SIGKILL gives no chance to publish "offline", so the last status must come from the Last
    // Will.
    again.Kill();
    ASSERT_TRUE(sub.WaitFor([](const std::vector<Received>& messages) {
        for (auto it = messages.rbegin(); it != messages.rend(); ++it)
            if (it->topic == "kestrel/gw-proc/status") return it->payload == "offline";
        return false;
    })) << broker.log();
}

// A stream at a fixed rate across a broker outage during which the gateway is killed and started
// again: every message either gateway stored arrives, and per tag the source times only go forward
// except in messages flagged as possibly sent before.
TEST(MqttGatewayProcess, StreamAcrossOutageAndKillArrivesOncePerTagInOrder) {
    testing::TempHome temp("mqstream");
    const fs::path home = temp.path();
    mqtest::Broker broker(temp / "broker");
    ASSERT_TRUE(broker.Start()) << broker.log();
    ASSERT_NO_FATAL_FAILURE(MakeMqttHome(temp, broker, "gw-stream"));
    const std::string data_prefix = "kestrel/gw-stream/Demo/";
    mqtest::Subscriber sub(broker.plain_port(), "kestrel/gw-stream/#", "stream-subscriber");
    ASSERT_TRUE(sub.WaitSubscribed());
    // Counts only data messages under the Demo device, leaving out status messages.
    auto data_count = [&](const std::vector<Received>& messages) {
        return std::count_if(messages.begin(), messages.end(),
                             [&](const Received& m) { return m.topic.rfind(data_prefix, 0) == 0; });
    };

    const fs::path buffer = home / "mqtt/gw-stream.db";
    Gateway first(home, "first");
    // Twenty messages arrive live before the outage.
    ASSERT_TRUE(sub.WaitFor([&](const auto& messages) { return data_count(messages) >= 20; }))
        << testing::ReadWholeFile(temp / "first.stderr");
    broker.Stop();
    ASSERT_TRUE(WaitUntil([&] { return BufferedPayloads(buffer).size() >= 20; }));
    first.Kill();
    const size_t at_kill = BufferedPayloads(buffer).size();

    Gateway second(home, "second");
    // The second gateway appends 20 more messages to the same file, so the snapshot holds what
    // both gateways buffered.
    ASSERT_TRUE(WaitUntil([&] { return BufferedPayloads(buffer).size() >= at_kill + 20; }))
        << testing::ReadWholeFile(temp / "second.stderr");
    const std::vector<std::string> stored = BufferedPayloads(buffer);
    ASSERT_TRUE(broker.Start()) << broker.log();

    ASSERT_TRUE(sub.WaitFor(
        [&](const std::vector<Received>& messages) { return ArrivedInOrder(messages, stored); },
        60))
        << testing::ReadWholeFile(temp / "second.stderr") << broker.log();

    std::map<std::string, std::string> last_time;
    size_t data = 0;
    for (const Received& m : sub.Messages()) {
        if (m.topic.rfind(data_prefix, 0) != 0) continue;
        ++data;
        // Messages flagged resent may repeat earlier values, so only unflagged ones are checked
        // for going forward.
        if (m.user.count("resent") != 0) continue;
        rapidjson::Document doc;
        doc.Parse(m.payload.data(), m.payload.size());
        ASSERT_FALSE(doc.HasParseError()) << m.payload;
        for (const auto& v : doc["values"].GetArray()) {
            std::string& last = last_time[v["tag"].GetString()];
            const std::string ts = v["ts"].GetString();
            // The timestamps are compared as strings, which keeps time order for the fixed-width
            // format. The empty string a new tag starts with sorts before any time.
            EXPECT_LT(last, ts) << v["tag"].GetString() << " went back or repeated unflagged";
            last = ts;
        }
    }
    // Beyond the stored messages, at least the 20 live ones before the outage arrived.
    EXPECT_GE(data, stored.size() + 20);
}

}  // namespace
}  // namespace kestrel
