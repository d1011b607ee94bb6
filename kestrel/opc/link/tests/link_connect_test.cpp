// Connecting, retry rules, the process gate, delay_load, health checks, faults and shutdown.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "common/platform/process.h"
#include "common/platform/secret_store.h"
#include "kestrel/opc/link/tests/link_fixture.h"
#include "kestrel/tagdb/value_update.h"

namespace kestrel::testing {
namespace {

using LinkConnect = LinkFixture;

// The indexes of each text in the log; -1 when missing.
std::vector<long> Positions(const std::vector<std::string>& logs,
                            const std::vector<std::string>& texts) {
    // Matching is by whole-line equality (std::find), unlike Count, which matches substrings. For
    // example, logs {"a","b"} and texts {"b","c"} give {1,-1}.
    std::vector<long> out;
    for (const auto& t : texts) {
        auto it = std::find(logs.begin(), logs.end(), t);
        out.push_back(it == logs.end() ? -1 : static_cast<long>(it - logs.begin()));
    }
    return out;
}

TEST_F(LinkConnect, GoodConnectLogsInOrderAndValuesReachTheTags) {
    StartLink();
    Run(500);
    // Each of the seven texts must appear as a complete log line, including the "source|" prefix
    // the fixture adds.
    const std::vector<long> at = Positions(
        Logs(), {"Dev|Open...", "Dev|Connect Success.", "Kestrel.Sim.1|Get Status ...",
                 "Kestrel.Sim.1|Get status. Code:00000000", "Kestrel.Sim.1|Add Group: G1 ...",
                 "Kestrel.Sim.1|Add 4 Items.  Result:0", "Kestrel.Sim.1|Connect Completed."});
    // Every text must be found, and each must come strictly after the one before it. This fixes
    // the order from open to connect, status, group, items and completed.
    for (size_t i = 0; i < at.size(); ++i) {
        ASSERT_GE(at[i], 0) << i;
        if (i > 0) {
            EXPECT_LT(at[i - 1], at[i]) << i;
        }
    }
    EXPECT_TRUE(link_->connected());
    ASSERT_NE(Tag(0).link_item, nullptr);

    // Six more timer ticks give the simulation time to send data changes, which the link hands to
    // the main side.
    Run(3000);
    EXPECT_GT(Posted(kOpcDataChange), 0u);
    EXPECT_GT(DrainMain(), 0u);
    // The tag must hold the simulation's current counter, so the last data change has been drained
    // into the tag.
    const VARIANT counter = Sim().Value("Plant.Counter");
    EXPECT_EQ(Tag(0).value.kind, kValueInt32);
    EXPECT_EQ(Tag(0).value.number.i32, counter.lVal);
    EXPECT_EQ(Tag(0).value.quality, kQualityGood);
    // The simulation serves Plant.Setpoint as the constant 75.
    EXPECT_EQ(Tag(1).value.number.f64, 75.0);
    EXPECT_EQ(Tag(2).value.kind, kValueText);
    EXPECT_EQ(Tag(3).value.number.i32, 1);
    const LinkCounters c = link_->Counters();
    EXPECT_GT(c.data_callbacks, 0u);
    // One callback can carry several values, so the total number of values is at least the number
    // of callbacks.
    EXPECT_GE(c.data_values, c.data_callbacks);

    // The status window's copy of the group states follows the link's groups.
    const std::vector<LinkGroupState> states = link_->GroupStates();
    ASSERT_EQ(states.size(), 1u);
    EXPECT_TRUE(states[0].connection_point);
    EXPECT_TRUE(states[0].item_mgt);
    EXPECT_EQ(states[0].items, 4u);
    // Disconnecting drops the groups, and the status copy follows at once.
    link_->link_disconnect();
    EXPECT_TRUE(link_->GroupStates().empty());
}

// The prog id is unknown to the simulation, so connecting works only if the link falls back to the
// class id text in da_clsid.
TEST_F(LinkConnect, ClassIdFromTheClsidTextWhenTheProgIdIsUnknown) {
    device_->da_progid = "No.Such.Server";
    device_->da_clsid = "{4B455349-4D00-4441-8B5E-53494D000001}";
    StartLink();
    Run(500);
    EXPECT_TRUE(link_->connected());
    EXPECT_TRUE(Logged("No.Such.Server|Connect Completed."));
}

// A failed attempt is repeated 30 s after it started, whatever made it fail.
TEST_F(LinkConnect, FailedAttemptsRetryEvery30Seconds) {
    // failure is a substring searched for in the log. The remote-node case also needs the class
    // id, because a remote server is created from it.
    struct Case {
        const char* name;
        std::string progid, clsid, node;
        const char* failure;
    };
    const Case cases[] = {
        {"no class id", "No.Such.Server", "", "",
         "Failed. da classid error. remote node need clsid."},
        {"creation fails", "Kestrel.Sim.1", "", "", "CoCreateInstanceEx Failed, Kestrel.Sim.1"},
        {"remote node", "Kestrel.Sim.1", "{4B455349-4D00-4441-8B5E-53494D000001}", "plant-host",
         "CoCreateInstanceEx failed:800706BA CLSID={4B455349-4D00-4441-8B5E-53494D000001} Info: "
         "The RPC server is unavailable."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        device_->da_progid = c.progid;
        device_->da_clsid = c.clsid;
        device_->node = c.node;
        // Only the "creation fails" case makes the simulation's CreateInstance return E_FAIL. The
        // case is selected by comparing the name as text.
        if (std::string(c.name) == "creation fails") Sim().FailCall("CreateInstance", E_FAIL);
        StartLink();
        Run(500);
        // Count matches substrings, so this counts the device's "Dev|Open..." lines.
        EXPECT_EQ(Count("Open..."), 1u);
        EXPECT_TRUE(Logged(c.failure)) << Logs().back();
        // After 29.5 s of run time there is still only the first attempt.
        Run(29000);
        EXPECT_EQ(Count("Open..."), 1u);
        // The tick that brings run time to 30 s makes the second attempt.
        Run(500);
        EXPECT_EQ(Count("Open..."), 2u);
        EXPECT_FALSE(link_->connected());
        // Each case is torn down and rebuilt: stepped mode is ended, the link is dropped, and the
        // collected log and the simulated failures are cleared. The next case then counts from
        // zero.
        link_->EndManual();
        link_.reset();
        logs_.clear();
        Sim().ClearFailures();
    }
}

// A password stored under another machine's key is never replaced by an empty one: with
// credentials in use the link does not connect and says why once; readable, empty or unused
// passwords connect.
TEST_F(LinkConnect, AnUnreadablePasswordKeepsTheLinkFromConnectingAndIsLoggedOnce) {
    // The key file name carries the process id, and any leftover file with that name is removed
    // first. The environment variable names this file as the key for the secrets made below.
    const std::filesystem::path key =
        std::filesystem::temp_directory_path() / ("link_key_" + std::to_string(getpid()));
    std::filesystem::remove(key);
    ::setenv("KESTREL_SECRET_KEY", key.c_str(), 1);
    const std::string readable = platform::ProtectSecret("secret");
    ASSERT_TRUE(platform::IsProtectedSecret(readable));
    // The same form under a key this machine does not have.
    const std::string foreign = "ENC1:" + std::string(56, 'A');
    const std::string said =
        "Dev|Device Dev not connected: the stored password cannot be read on this machine.";
    // diff_user set to 1 means the stored credentials are used.
    const struct {
        const char* name;
        std::string password;
        int32_t diff_user;
        bool connects;
    } cases[] = {
        {"foreign, credentials used", foreign, 1, false},
        {"foreign, credentials unused", foreign, 0, true},
        {"readable", readable, 1, true},
        {"empty", "", 1, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        device_->password = c.password;
        device_->diff_user = c.diff_user;
        StartLink();
        // 61 s covers the attempts at the start, after 30 s and after 60 s.
        Run(61000);  // three connect attempts
        EXPECT_EQ(link_->connected(), c.connects);
        // The explanation appears once over all three attempts, not once per attempt.
        EXPECT_EQ(Count(said), c.connects ? 0u : 1u);
        if (!c.connects) {
            // The password check comes before opening, so no attempt is even logged.
            EXPECT_EQ(Count("Open..."), 0u);
        }
        link_->EndManual();
        link_.reset();
        logs_.clear();
    }
    ::unsetenv("KESTREL_SECRET_KEY");
    std::filesystem::remove(key);
}

TEST_F(LinkConnect, LocalNodeNamesCreateTheServerLocally) {
    // The empty name, LOCALHOST, the loopback address and this computer's own name all count as
    // local. Each of them must connect.
    for (const std::string& node :
         std::vector<std::string>{"", "LOCALHOST", "127.0.0.1", ThisComputerName()}) {
        SCOPED_TRACE(node);
        device_->node = node;
        StartLink();
        Run(500);
        EXPECT_TRUE(link_->connected());
        link_->EndManual();
        link_.reset();
    }
}

TEST(ProcessName, ExeIsAppendedToNamesLongerThanFourCharacters) {
    // "opcsrv" has six characters, so ".exe" is added. "abcd" has exactly four and is kept.
    // "Srv.EXE" is longer than four but is also kept unchanged, and the empty name stays empty.
    EXPECT_EQ(ProcessNameToFind("opcsrv"), "opcsrv.exe");
    EXPECT_EQ(ProcessNameToFind("abcd"), "abcd");
    EXPECT_EQ(ProcessNameToFind("Srv.EXE"), "Srv.EXE");
    EXPECT_EQ(ProcessNameToFind(""), "");
}

// A copy of `sleep` under a name no other process has, so the process gate sees only ours.
class ScopedProcess {
  public:
    ScopedProcess() {
        // The process id makes the name unique to this test run. Overwriting lets a leftover copy
        // from an earlier run with the same id be replaced.
        name_ = "kslink" + std::to_string(getpid());
        path_ = std::filesystem::temp_directory_path() / name_;
        std::filesystem::copy_file("/bin/sleep", path_,
                                   std::filesystem::copy_options::overwrite_existing);
    }
    ~ScopedProcess() {
        Stop();
        std::filesystem::remove(path_);
    }
    // The argument 600 keeps the process alive for 600 s unless Stop ends it first.
    void Start() { platform::SpawnDetached(path_.string(), {"600"}, &pid_); }
    // Stop sends SIGTERM and then waits at most 200 × 10 ms = 2 s until no process of this name is
    // running. Resetting pid_ makes the destructor's second Stop do nothing.
    void Stop() {
        if (pid_ > 0) kill(pid_, SIGTERM);
        for (int i = 0; i < 200 && pid_ > 0 && platform::IsProcessRunning(name_); ++i)
            usleep(10000);
        pid_ = 0;
    }
    const std::string& name() const { return name_; }

  private:
    std::string name_;
    std::filesystem::path path_;
    pid_t pid_ = 0;
};

// The link waits for the process, and delay_load adds a 20 s wait before opening and another
// before the groups are created.
TEST_F(LinkConnect, WaitForProcessThenDelayLoadTwice) {
    ScopedProcess process;
    device_->wait_process = 1;
    device_->process_name = process.name();
    device_->delay_load = 20;
    StartLink();
    Run(20000);
    const std::string absent = "检测进程:" + process.name() + ".exe 不存在";
    EXPECT_EQ(Count(absent), 5u);  // at once, then every 5 s
    EXPECT_FALSE(Logged("Open..."));

    process.Start();
    // The log is cleared here, so RunUntil measures from the moment the process started.
    ForgetLogs();
    const int64_t to_open = RunUntil("Open...", 40000);
    EXPECT_GE(to_open, 20000);
    EXPECT_LE(to_open, 25000);  // the 20 s rounded up to the 5 s retry
    EXPECT_TRUE(Logged("延时启动等待结束,进入连接..."));
    EXPECT_TRUE(Logged("Delay load... Need Wait:20 seconds."));
    // Open has happened, but the second 20 s wait still keeps the groups from being created.
    EXPECT_FALSE(link_->groups_created());
    // The groups come 20 s after the open, give or take one tick.
    const int64_t to_groups = RunUntil("Connect Completed.", 30000);
    EXPECT_GE(to_groups, 19500);
    EXPECT_LE(to_groups, 20500);
    // 20 s holds 40 ticks of 500 ms. The bound of 38 leaves room at both edges.
    EXPECT_GE(Count("Kestrel.Sim.1|Start..."), 38u);  // at every tick in between
}

TEST_F(LinkConnect, ServerRestartIsFoundByTheNextCheckAndTheLinkReconnects) {
    device_->fault_action = kFaultKeepValue;
    StartLink();
    Run(3000);
    DrainMain();
    ASSERT_EQ(Tag(1).value.quality, kQualityGood);
    ForgetLogs();
    // The restart must be found by the periodic check, which the bound below limits to 10 s.
    Sim().Restart();
    const int64_t found = RunUntil("Detect Server restarted!", 20000);
    ASSERT_GT(found, 0);
    EXPECT_LE(found, 10000);
    EXPECT_TRUE(Logged("Kestrel.Sim.1|Shutdown..."));
    EXPECT_TRUE(Logged("Dev|Shutdown...complete."));
    EXPECT_FALSE(link_->connected());
    // The shutdown removed the link item from the tag.
    EXPECT_EQ(Tag(1).link_item, nullptr);
    DrainMain();
    EXPECT_EQ(Tag(1).value.quality, kQualityBad);  // fault action 1: value kept
    EXPECT_EQ(Tag(1).value.number.f64, 75.0);
    // The fault action marks the value bad but leaves the stored OPC quality word as it was.
    EXPECT_EQ(Tag(1).quality_word, OPC_QUALITY_GOOD);
    // Reconnecting follows the 30 s retry rule, and one more second is allowed.
    EXPECT_GT(RunUntil("Connect Completed.", 31000), 0);
    Run(2000);
    DrainMain();
    // Fresh data after the reconnect makes the value good again.
    EXPECT_EQ(Tag(1).value.quality, kQualityGood);
}

// With fault_detect at 0, a silence of 120 s counts as a fault, and the zero-value action clears
// the tags.
TEST_F(LinkConnect, SilentServerFaultsAtTheFirstCheckAfterTheTimeout) {
    device_->fault_detect = 0;
    device_->fault_timeout = 120;
    device_->fault_action = kFaultZeroValue;
    StartLink();
    Run(3000);
    DrainMain();
    ASSERT_NE(Tag(0).value.number.i32, 0);
    Sim().GoSilent(true);
    ForgetLogs();
    // 119 s of silence is below the time-out, so the link stays up.
    Run(119000);
    EXPECT_TRUE(link_->connected());
    const int64_t more = RunUntil("Shutdown...complete.", 20000);
    ASSERT_GT(more, 0);
    // The fault must be found within 11 s past 119 s, at the first check after the time-out ran
    // out.
    EXPECT_LE(more, 11000);
    DrainMain();
    // The zero action marks every tag bad and resets numbers to 0 and text to empty.
    for (size_t i = 0; i < kItemIds.size(); ++i) EXPECT_EQ(Tag(i).value.quality, kQualityBad);
    EXPECT_EQ(Tag(0).value.number.i32, 0);
    EXPECT_EQ(Tag(1).value.number.f64, 0.0);
    EXPECT_EQ(Tag(2).value.text, "");
}

// A negative time-out has always passed: the first check after connecting finds the fault.
TEST_F(LinkConnect, NegativeSilenceTimeOutFaultsAtTheFirstCheck) {
    device_->fault_detect = 0;
    device_->fault_timeout = -1;
    StartLink();
    const int64_t after = RunUntil("Shutdown...complete.", 30000);
    ASSERT_GT(after, 0);
    // The fault is found at the first check, within 11 s of starting.
    EXPECT_LE(after, 11000);
}

TEST_F(LinkConnect, FaultActionOncePerOutage) {
    device_->fault_action = kFaultZeroValue;
    StartLink();
    Run(500);
    // Both calls fall within the same outage, so only the first one queues an action.
    link_->apply_fault_action();
    link_->apply_fault_action();
    ASSERT_TRUE(pool1_.HasItems());
    CXObjectPool taken;
    // The entries are moved out so they can be inspected without the drain applying them.
    pool1_.MoveAll(taken);
    size_t faults = 0;
    for (size_t i = 0; i < taken.Count(); ++i) faults += taken.Peek(i)->kind == kPoolFaultAction;
    EXPECT_EQ(faults, 1u);
}

TEST_F(LinkConnect, ShutdownRequestDisconnectsAndReconnects30SecondsAfterTheLastAttempt) {
    StartLink();
    Run(5000);  // the attempt was 5 s ago
    ForgetLogs();
    Sim().RequestShutdown(u"maintenance");
    Run(500);
    EXPECT_TRUE(Logged("Kestrel.Sim.1|Server Notify:Shutdown"));
    EXPECT_FALSE(link_->connected());
    // 24.5 s here plus the 5.5 s already run makes 30 s of run time since the link started. This
    // is the same moment at which FailedAttemptsRetryEvery30Seconds sees its second attempt.
    EXPECT_EQ(RunUntil("Open...", 40000), 24500);
    EXPECT_TRUE(link_->connected());
}

// This is unlike an independent AE server, which is reopened: a failing status from the DA
// server's own AE drops the whole link.
TEST_F(LinkConnect, FailedStatusOfTheDaServersOwnAeDisconnects) {
    StartLink();
    Run(500);
    ForgetLogs();
    Sim().FailCall("IOPCEventServer::GetStatus", E_FAIL);
    // 10 s of ticks covers at least one status check.
    Run(10000);
    EXPECT_TRUE(Logged("Kestrel.Sim.1|AEServer Get Status failed."));
    EXPECT_FALSE(link_->connected());
}

}  // namespace
}  // namespace kestrel::testing
