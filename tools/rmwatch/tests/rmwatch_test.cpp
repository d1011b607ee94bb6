// rmwatch against the real gateway running the demo project with the simulation OPC server:
// the command line a user types, then a session across an apply and the shutdown.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <string>
#include <thread>

#include "common/platform/paths.h"
#include "kestrel/remote_monitor/rm_messages.h"
#include "kestrel/remote_monitor/rm_peer.h"
#include "kestrel/remote_monitor/rm_protocol.h"
#include "kestrel/testing/free_port.h"
#include "tools/rmwatch/rm_watch.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace kestrel {
namespace {

// A missing file reads as an empty string, so GatewayLogged returns false until the log exists.
std::string ReadFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteFile(const fs::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// Polls every 20 ms and checks once more after the deadline, so a condition that turns true right
// at the end still counts.
bool WaitFor(const std::function<bool()>& cond, std::chrono::milliseconds limit = 30000ms) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (cond()) return true;
        std::this_thread::sleep_for(20ms);
    }
    return cond();
}

using testing::FreePort;

// rmwatch's output and exit code.
struct WatchRun {
    std::string out;
    int rc = -1;
};

WatchRun RunWatch(const std::string& args) {
    // Runs through the shell via popen, so a quoted pattern such as 'db.demo.process.*' reaches
    // rmwatch unexpanded. Only stdout is captured.
    const std::string command = std::string(std::getenv("RMWATCH_BINARY")) + " " + args;
    WatchRun r;
    FILE* p = popen(command.c_str(), "r");
    if (p == nullptr) return r;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, p)) > 0) r.out.append(buffer, n);
    const int status = pclose(p);
    // rc stays -1 when popen fails or rmwatch ends by a signal.
    r.rc = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

class RMWatchTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The directory name includes the pid and the test name, so concurrent runs and tests use
        // separate trees.
        root = fs::temp_directory_path() /
               ("kestrel_rmwatch_" + std::to_string(getpid()) + "_" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // Clears anything a killed earlier run left behind.
        fs::remove_all(root);
        home = root / "home";
        fs::create_directories(root);
        const char* source = std::getenv("KESTREL_TEST_DATA");
        ASSERT_NE(source, nullptr);
        fs::copy(fs::path(source) / "examples/demo", home, fs::copy_options::recursive);
        // Every port of the demo moves to a free one, so tests never meet each other.
        port = FreePort();
        // Replaces every "9210" in kestrel.xml, the port rmwatch uses when no -p is given, with
        // the free port.
        WriteFile(home / "kestrel.xml",
                  std::regex_replace(ReadFile(home / "kestrel.xml"), std::regex("9210"),
                                     std::to_string(port)));
        list = home / "xoproject/ks_opc.xml";
        std::string text = ReadFile(list);
        // The two fixed port attributes of ks_opc.xml move to free ports as well.
        text = std::regex_replace(text, std::regex("port=\"8080\""),
                                  "port=\"" + std::to_string(FreePort()) + "\"");
        text = std::regex_replace(text, std::regex("port=\"1502\""),
                                  "port=\"" + std::to_string(FreePort()) + "\"");
        WriteFile(list, text);
        ::setenv("KESTREL_SECRET_KEY", (root / "secret.key").c_str(), 1);
        StartGateway();
    }
    void TearDown() override {
        // pid is still positive only if the gateway was not already reaped by WaitExit.
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        const auto paths = platform::DeriveProgramPaths(home.string(), "kestrel");
        // Unlinks the shared-memory object whose name is built from this home's directory key; an
        // error, such as a missing object, is ignored.
        shm_unlink(("/" + paths.directory_key + "_COMMSPACE").c_str());
        fs::remove_all(root);
    }

    void StartGateway() {
        const char* bin = std::getenv("KESTREL_BINARY");
        ASSERT_NE(bin, nullptr);
        log_path = root / "gateway.stderr";
        pid = fork();
        if (pid == 0) {
            // The child sends its stderr to the log file that GatewayLogged searches.
            int fd = open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(fd, 2);
            execl(bin, bin, "--home", home.c_str(), "--headless", "--no-watchdog", nullptr);
            // If exec fails, the child exits 127, and the waits below then fail after their 30 s
            // limit.
            _exit(127);
        }
        // Waits for the listener to be up before any client connects.
        ASSERT_TRUE(WaitFor([&] { return GatewayLogged("Listen Socket start OK! Port:"); }));
        // The simulation server's values have reached the tags.
        ASSERT_TRUE(WaitFor([&] { return GatewayLogged("Query OPCGroup: Process AsyncIO2 OK"); }));
    }
    bool GatewayLogged(const std::string& text) {
        return ReadFile(log_path).find(text) != std::string::npos;
    }
    // Waits for the gateway to end; its exit code, -1 when it had to be killed.
    int WaitExit() {
        int status = 0;
        // Polls without blocking, so WaitFor's time limit applies.
        const bool ended = WaitFor([&] { return waitpid(pid, &status, WNOHANG) == pid; });
        if (!ended) return -1;
        // Cleared so TearDown does not try to kill a process that has already been reaped.
        pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    fs::path root, home, list, log_path;
    int port = 0;
    pid_t pid = -1;
};

TEST_F(RMWatchTest, AUserReadsTheDemoWatchesItAndWritesASetpoint) {
    // Every run targets this test's gateway on its free port and uses the key "user".
    const std::string p = "-p " + std::to_string(port) + " -k user ";
    WatchRun config = RunWatch(p + "config");
    EXPECT_EQ(config.rc, 0) << config.out;
    EXPECT_NE(config.out.find("device Demo"), std::string::npos) << config.out;
    EXPECT_TRUE(std::regex_search(config.out, std::regex("db\\.Demo\\.Process\\.Setpoint  #\\d+  "
                                                         "analog  rw")))
        << config.out;

    // The lowercase pattern matches Demo only through the case folding. Nowhere.X is literal and
    // missing from the catalogue, so it is registered as it stands and its snapshot is invalid.
    WatchRun watch = RunWatch(p + "-n 3 watch 'db.demo.process.*' db.Demo.Nowhere.X");
    EXPECT_EQ(watch.rc, 0) << watch.out;
    EXPECT_NE(watch.out.find("snapshot db.Demo.Process.Counter = "), std::string::npos)
        << watch.out;
    EXPECT_NE(watch.out.find("snapshot db.Demo.Nowhere.X not valid"), std::string::npos);
    // The counter is registered as a double, so it prints with ".0000".
    EXPECT_TRUE(std::regex_search(watch.out, std::regex("page \\d+ db\\.Demo\\.Process\\.Counter "
                                                        "= \\d+\\.0000  good")))
        << watch.out;
    EXPECT_EQ(watch.out.find("Boiler"), std::string::npos) << "only what the pattern matched";

    // With -n 3, rmwatch watches the tag after the write, so the new value appears in a data page.
    WatchRun write = RunWatch(p + "-n 3 write db.demo.process.setpoint 81.5");
    EXPECT_EQ(write.rc, 0) << write.out;
    EXPECT_NE(write.out.find("write db.demo.process.setpoint = 81.5: result 0"), std::string::npos)
        << write.out;
    EXPECT_TRUE(
        std::regex_search(write.out, std::regex("page \\d+ db\\.Demo\\.Process\\.Setpoint = "
                                                "81\\.5000  good")))
        << write.out;

    // Writing the counter is refused, so rmwatch exits with kWatchFailed (3) and the gateway logs
    // the reason.
    WatchRun refused = RunWatch(p + "write db.demo.process.counter 1");
    EXPECT_EQ(refused.rc, kWatchFailed) << refused.out;
    EXPECT_TRUE(GatewayLogged("IoWrite failed. tag write forbidden."));

    // Nothing listens on a fresh free port, so the connection fails and the exit code is
    // kWatchNoGateway (2).
    EXPECT_EQ(RunWatch("-p " + std::to_string(FreePort()) + " config").rc, kWatchNoGateway);
}

TEST_F(RMWatchTest, ASessionAcrossAnApplyAndTheShutdown) {
    // Talks the protocol directly through CRMPeer instead of running rmwatch.
    CRMPeer peer;
    ASSERT_TRUE(peer.Connect("127.0.0.1", port));
    CFSArchive login(256, 4096, CFSArchive::StringLength::k32);
    EncodeLogin({kRMProtocolCode, 1, 0, 0, "test", "", 1, 0, ""}, login);
    ASSERT_TRUE(peer.Send(kRMLogin, login));
    RMMessage m;
    ASSERT_TRUE(peer.Expect(kRMLogin, m, 10000));
    CFSArchive reg(256, 4096, CFSArchive::StringLength::k32);
    // The single entry asks for the counter with client handle 5, which the first data page must
    // echo back.
    EncodeRegisterRequest({"", 0, 0, {{"db.Demo.Process.Counter", 0, 1, 5, 0}}}, reg);
    ASSERT_TRUE(peer.Send(kRMRegister, reg));
    ASSERT_TRUE(peer.Expect(kRMRegister, m, 10000));
    ASSERT_TRUE(peer.Expect(kRMDataPage, m, 10000));
    int32_t dbver = 0;
    std::vector<RMValue> records;
    CFSArchive in = PayloadReader(m.payload);
    ASSERT_EQ(DecodeDataPage(in, dbver, records), DecodeStatus::kOk);
    // Before the apply, the project's dbver is 1.
    EXPECT_EQ(dbver, 1);
    EXPECT_EQ(records.at(0).client_handle, 5);

    // A new version of the project is applied: the registration is left without its tag.
    WriteFile(list, std::regex_replace(ReadFile(list), std::regex("dbver=\"1\""), "dbver=\"2\""));
    // SIGHUP makes the gateway apply the edited project, and the wait holds until its log says so.
    kill(pid, SIGHUP);
    ASSERT_TRUE(WaitFor([&] { return GatewayLogged("Project files applied"); }));
    // The snapshot request carries no payload.
    ASSERT_TRUE(peer.Send(kRMSnapshot, nullptr, 0));
    ASSERT_TRUE(peer.Expect(kRMSnapshot, m, 10000));
    std::vector<RMSnapshotEntry> entries;
    CFSArchive snapshot = PayloadReader(m.payload);
    ASSERT_EQ(DecodeSnapshot(snapshot, dbver, entries), DecodeStatus::kOk);
    EXPECT_EQ(dbver, 2);
    ASSERT_EQ(entries.size(), 1u);
    // After the apply, the one registered entry is still present but no longer valid.
    EXPECT_FALSE(entries[0].valid);

    // The shutdown ends the session cleanly: the connection closes and the gateway exits 0.
    kill(pid, SIGTERM);
    // Pump returns false once the gateway has closed the connection.
    EXPECT_TRUE(WaitFor([&] { return !peer.Pump(100); }));
    EXPECT_EQ(WaitExit(), 0);
    // The gateway's stderr must contain no sanitizer report.
    EXPECT_FALSE(GatewayLogged("Sanitizer"));
}

}  // namespace
}  // namespace kestrel
