// The gateway program as a user runs it: real processes, real files, the real heartbeat block.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <thread>
#include <vector>

#include "common/platform/msg_socket.h"
#include "common/platform/named_lock.h"
#include "common/platform/paths.h"
#include "common/platform/runtime_dir.h"
#include "common/platform/shared_memory.h"
#include "kestrel/testing/free_port.h"
#include "kestrel/testing/temp_home.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace kestrel {
namespace {

// The byte size the heartbeat block must have; the layout test compares it with the size of the
// mapped file.
constexpr size_t kBlockSize = 131108;

// One started gateway: its process id, and the file its stderr was sent to so tests can search the
// log.
struct Proc {
    pid_t pid = -1;
    std::string stderr_path;
};

// Starts the gateway with `home` (without its watchdog unless asked); stderr goes to a file the
// test can read. `env` entries are set for the gateway only.
Proc StartGateway(const fs::path& home, const std::string& tag, bool with_watchdog = false,
                  const std::map<std::string, std::string>& env = {}) {
    // The program under test comes from KESTREL_BINARY, so the build decides which binary every
    // test runs.
    const char* bin = std::getenv("KESTREL_BINARY");
    Proc p;
    // The log sits beside the home, not in it, so it never shows up in snapshots of the home's
    // files; the tag keeps the logs of several gateways in one test apart.
    p.stderr_path = (home.parent_path() / (tag + ".stderr")).string();
    p.pid = fork();
    if (p.pid == 0) {
        // In the child only: stderr is replaced by the log file before exec, so everything the
        // gateway writes to stderr lands there.
        int fd = open(p.stderr_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(fd, 2);
        // Set after fork, so only the gateway's environment changes, never the test's.
        for (const auto& [name, value] : env) setenv(name.c_str(), value.c_str(), 1);
        if (with_watchdog) {
            // With the watchdog, --no-watchdog is simply left off.
            execl(bin, bin, "--home", home.c_str(), "--headless", nullptr);
        } else {
            execl(bin, bin, "--home", home.c_str(), "--headless", "--no-watchdog", nullptr);
        }
        // Reached only when exec failed; _exit leaves the forked copy of the test without running
        // its exit handlers or flushing its buffers.
        _exit(127);
    }
    return p;
}

// Polls instead of blocking so a hung gateway cannot hang the test: 30 s by default.
int WaitExit(pid_t pid, std::chrono::seconds limit = 30s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        int status = 0;
        pid_t r = waitpid(pid, &status, WNOHANG);
        // Normal exit gives its code; death by signal gives 128 plus the signal, e.g. SIGKILL (9)
        // gives 137, so it never equals a plain exit code below 128.
        if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        std::this_thread::sleep_for(20ms);
    }
    // Past the limit the process is killed and reaped, and -1 makes any EXPECT_EQ on the code
    // fail.
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return -1;
}

// A file that cannot be opened reads as an empty string, so polling a log that does not exist yet
// is harmless.
std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Polls every 20 ms, up to 15 s by default.
bool WaitFor(const std::function<bool()>& cond, std::chrono::milliseconds limit = 15000ms) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (cond()) return true;
        std::this_thread::sleep_for(20ms);
    }
    // One last check after the deadline, so a condition that became true during the final sleep
    // still counts.
    return cond();
}

// Maps the heartbeat block by name, as the watchdog does, without our own implementation.
struct Block {
    // Opens the block's backing file directly and maps all of it read-write, so the test can read
    // and write fields as the watchdog would.
    explicit Block(const std::string& name) {
        // The leading '/' of the block name is dropped before the path is built.
        fd = open(platform::SharedBlockPath(name.substr(1)).c_str(), O_RDWR | O_CLOEXEC);
        // On failure data stays null, which the polling tests use as "not there yet".
        if (fd < 0) return;
        struct stat st {};
        fstat(fd, &st);
        // The size comes from the file itself, so a block of the wrong size is mapped whole and
        // caught by the size check.
        size = static_cast<size_t>(st.st_size);
        void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        if (p != MAP_FAILED) data = static_cast<uint8_t*>(p);
    }
    ~Block() {
        if (data) munmap(data, size);
        if (fd >= 0) close(fd);
    }
    // Copies four bytes out instead of casting the pointer, so any offset can be read without
    // alignment or aliasing trouble; the value is in native byte order.
    uint32_t At(size_t off) const {
        uint32_t v;
        std::memcpy(&v, data + off, 4);
        return v;
    }
    void Set(size_t off, uint32_t v) { std::memcpy(data + off, &v, 4); }
    int fd = -1;
    size_t size = 0;
    uint8_t* data = nullptr;
};

class GatewayTest : public ::testing::Test {
  protected:
    // The home is created before the gateway starts; the block name is derived from the same
    // program paths.
    void SetUp() override {
        fs::create_directories(home);
        paths = platform::DeriveProgramPaths(home.string(), "kestrel");
        block_name = "/" + paths.directory_key + "_COMMSPACE";
    }
    // Removes the block's backing file, which outlives the gateway, so it does not linger after
    // the test.
    void TearDown() override { unlink(platform::SharedBlockPath(block_name.substr(1)).c_str()); }
    // Declared before root and home, which are built from it in declaration order.
    testing::TempHome temp{"app"};
    const fs::path root = temp.path();
    const fs::path home = root / "home";
    platform::ProgramPaths paths;
    std::string block_name;
};

// Settings and the project directory appear at start-up, while hmi.edi is written only during the
// SIGTERM shutdown.
TEST_F(GatewayTest, RunsUntilSigtermThenSavesColumnWidthsAndExitsZero) {
    Proc gw = StartGateway(home, "gw");
    ASSERT_TRUE(WaitFor([&] {
        // The welcome line in the log marks that start-up has finished.
        return ReadFile(gw.stderr_path).find("欢迎使用CorvinaKestrel OPC桥接网关") !=
               std::string::npos;
    }));
    // Settings written with defaults, project directory created, nothing saved yet.
    EXPECT_TRUE(fs::exists(home / "kestrel.xml"));
    EXPECT_TRUE(fs::is_directory(home / "xoproject"));
    EXPECT_FALSE(fs::exists(home / "xoproject/hmi.edi"));
    ASSERT_EQ(kill(gw.pid, SIGTERM), 0);
    EXPECT_EQ(WaitExit(gw.pid), 0);
    EXPECT_TRUE(fs::exists(home / "xoproject/hmi.edi"));
    // No project list existed, and nothing was changed: none is written.
    EXPECT_FALSE(fs::exists(home / "xoproject/ks_opc.xml"));
}

TEST_F(GatewayTest, DamagedSettingsFileIsLoggedAndLeftAsItWas) {
    // A settings file cut off in the middle of an attribute.
    const std::string damaged = "<root time=\"1\"><rmservo port=";
    std::ofstream(home / "kestrel.xml", std::ios::binary) << damaged;
    Proc gw = StartGateway(home, "gw");
    ASSERT_TRUE(
        WaitFor([&] { return ReadFile(gw.stderr_path).find("欢迎") != std::string::npos; }));
    kill(gw.pid, SIGTERM);
    EXPECT_EQ(WaitExit(gw.pid), 0);
    // Byte for byte the same: the damaged file was neither repaired nor replaced with defaults.
    EXPECT_EQ(ReadFile((home / "kestrel.xml").string()), damaged);
    EXPECT_NE(ReadFile(gw.stderr_path).find("kestrel.xml"), std::string::npos);
}

// The rate of the beats is shown with a stepped clock in app_duty_test.cpp.
TEST_F(GatewayTest, HeartbeatBlockHasTheLayoutAndTheExitHandshake) {
    Proc gw = StartGateway(home, "gw");
    // A fresh Block is mapped and unmapped on each poll until the gateway has created the file.
    ASSERT_TRUE(WaitFor([&] { return Block(block_name).data != nullptr; }));
    Block block(block_name);
    ASSERT_NE(block.data, nullptr);
    EXPECT_EQ(block.size, kBlockSize);
    // Offset 8 must come to hold the gateway's pid; waiting for it shows the block has been filled
    // in, not just created.
    ASSERT_TRUE(WaitFor([&] { return block.At(8) == static_cast<uint32_t>(gw.pid); }));
    const uint32_t first = block.At(0);
    // Offset 0 changing over time is the beat.
    ASSERT_TRUE(WaitFor([&] { return block.At(0) != first; }));  // it beats

    // The exit hand-shake: a watchdog registered in the block is told to quit.
    platform::CMessageReceiver watchdog;
    // Bound before the pid is written and before SIGTERM, so the receiver already exists when the
    // gateway sends at exit.
    ASSERT_EQ(watchdog.Bind("kestrel_app_test_watchdog_" + std::to_string(getpid())), 0);
    // Offset 4 takes this test's pid, registering it as the watchdog.
    block.Set(4, static_cast<uint32_t>(getpid()));
    kill(gw.pid, SIGTERM);
    EXPECT_EQ(WaitExit(gw.pid), 0);
    std::vector<platform::ProgramMessage> got;
    ASSERT_TRUE(WaitFor(
        [&] {
            watchdog.Receive(got);
            return !got.empty();
        },
        3000ms));
    EXPECT_EQ(got[0].msg, 0x437u);
    EXPECT_EQ(got[0].wparam, 0xFEFEu);
    // Offset 8 back to zero after exit.
    EXPECT_EQ(block.At(8), 0u);  // the gateway window is cleared at exit
}

// The second start must exit 0 without changing the home, and the first gateway must log the
// request.
TEST_F(GatewayTest, SecondStartFromTheSameHomeEndsAtOnceAndTouchesNothing) {
    Proc first = StartGateway(home, "first");
    ASSERT_TRUE(
        WaitFor([&] { return ReadFile(first.stderr_path).find("欢迎") != std::string::npos; }));
    std::map<std::string, fs::file_time_type> before;
    // Snapshot of the modification time of every entry under the home; the same snapshot
    // afterwards must be equal, entry for entry.
    for (auto& e : fs::recursive_directory_iterator(home)) before[e.path()] = e.last_write_time();

    Proc second = StartGateway(home, "second");
    EXPECT_EQ(WaitExit(second.pid, 10s), 0);
    std::map<std::string, fs::file_time_type> after;
    for (auto& e : fs::recursive_directory_iterator(home)) after[e.path()] = e.last_write_time();
    EXPECT_EQ(before, after);
    // The first one heard the request to come forward.
    EXPECT_TRUE(WaitFor(
        [&] { return ReadFile(first.stderr_path).find("Another start") != std::string::npos; }));

    // A gateway with another home starts normally beside it.
    fs::path other = root / "other";
    fs::create_directories(other);
    // A different home gives different program paths, so this gateway is not treated as a second
    // start.
    Proc third = StartGateway(other, "third");
    EXPECT_TRUE(
        WaitFor([&] { return ReadFile(third.stderr_path).find("欢迎") != std::string::npos; }));
    kill(third.pid, SIGTERM);
    kill(first.pid, SIGTERM);
    EXPECT_EQ(WaitExit(third.pid), 0);
    EXPECT_EQ(WaitExit(first.pid), 0);
    // TearDown removes only the first home's block, so the other home's block is removed here.
    unlink(platform::SharedBlockPath(
               platform::DeriveProgramPaths(other.string(), "kestrel").directory_key + "_COMMSPACE")
               .c_str());
}

using testing::FreePort;

// One plain HTTP GET; returns the status line's code, -1 when nothing answered.
int HttpStatus(int port, const std::string& path) {
    // Connects to loopback only; refused or failed writes count as no answer.
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    // HTTP/1.0, so the server may close after one response.
    const std::string req = "GET " + path + " HTTP/1.0\r\nHost: x\r\n\r\n";
    if (write(fd, req.data(), req.size()) != static_cast<ssize_t>(req.size())) {
        close(fd);
        return -1;
    }
    char buf[64] = {};
    ssize_t n = read(fd, buf, sizeof buf - 1);
    close(fd);
    // Fewer than 12 bytes cannot hold "HTTP/1.x NNN".
    if (n < 12) return -1;
    // The code starts at byte 9: for "HTTP/1.1 200 OK" buf + 9 is "200 OK", and atoi stops at the
    // space, giving 200.
    return std::atoi(buf + 9);
}

TEST_F(GatewayTest, SighupAppliesTheProjectFilesWithoutARestart) {
    const char* root_dir = std::getenv("KESTREL_TEST_DATA");
    ASSERT_NE(root_dir, nullptr);
    // The demo project is the starting home for this test.
    fs::copy(fs::path(root_dir) / "examples/demo", home, fs::copy_options::recursive);
    fs::remove(home / "opcsim.xml");  // no OPC server needed: the run model is what counts
    const int port = FreePort();
    const fs::path list = home / "xoproject/ks_opc.xml";
    std::string text = ReadFile(list.string());
    // The list's HTTP port 8080 becomes a free port the test then queries, and 1502 another free
    // port, so nothing clashes with ports already in use.
    text = std::regex_replace(text, std::regex("port=\"8080\""),
                              "port=\"" + std::to_string(port) + "\"");
    text = std::regex_replace(text, std::regex("port=\"1502\""),
                              "port=\"" + std::to_string(FreePort()) + "\"");
    std::ofstream(list, std::ios::binary | std::ios::trunc) << text;

    Proc gw = StartGateway(home, "gw");
    // 200 for the device shows the project was loaded and is served.
    ASSERT_TRUE(WaitFor([&] { return HttpStatus(port, "/data?device=Demo") == 200; }));
    // The device leaves the project list on disk; a SIGHUP takes it out of the running gateway.
    std::string without = std::regex_replace(text, std::regex("<device [^>]*/>\r\n"), "");
    // If nothing was removed the test would prove nothing, so it stops here.
    ASSERT_NE(without, text);
    std::ofstream(list, std::ios::binary | std::ios::trunc) << without;
    kill(gw.pid, SIGHUP);
    // 400 once the reload has dropped the device from the running gateway.
    EXPECT_TRUE(WaitFor([&] { return HttpStatus(port, "/data?device=Demo") == 400; }));
    EXPECT_TRUE(
        WaitFor([&] { return ReadFile(gw.stderr_path).find("0 devices") != std::string::npos; }));
    kill(gw.pid, SIGTERM);
    EXPECT_EQ(WaitExit(gw.pid), 0);
    // Nothing was written over the hand-edited list.
    EXPECT_EQ(ReadFile(list.string()), without);
}

// Counts occurrences, overlapping ones too: searching on from at + 1 finds "aa" twice in "aaa".
size_t CountOf(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// "Copy the demo and reload": the simulation server follows the home's opcsim.xml at every apply
// (started when it appears, left running when unchanged, stopped when it goes), so the demo's
// device connects without a restart.
TEST_F(GatewayTest, SighupStartsKeepsAndStopsTheSimulationServerWithTheFiles) {
    const char* root_dir = std::getenv("KESTREL_TEST_DATA");
    ASSERT_NE(root_dir, nullptr);
    const fs::path source(root_dir);
    const int http = FreePort();
    // Rewrites a project file's ports: 8080 becomes the shared HTTP port, and every 502 or 1502
    // one free port, since FreePort runs once per call and every match gets the same replacement.
    const auto ported = [&](const fs::path& file) {
        std::string text = ReadFile(file.string());
        text = std::regex_replace(text, std::regex("port=\"8080\""),
                                  "port=\"" + std::to_string(http) + "\"");
        return std::regex_replace(text, std::regex("port=\"(502|1502)\""),
                                  "port=\"" + std::to_string(FreePort()) + "\"");
    };
    // The starter project a package gives a new home: channels, no device, no simulation.
    fs::create_directories(home / "xoproject");
    // The starter list is written first, with no opcsim.xml in the home.
    std::ofstream(home / "xoproject/ks_opc.xml", std::ios::binary)
        << ported(source / "packaging/starter/xoproject/ks_opc.xml");
    Proc gw = StartGateway(home, "gw");
    // /event answering 200 shows the starter project is up.
    ASSERT_TRUE(WaitFor([&] { return HttpStatus(http, "/event") == 200; }));

    // Overwrites the starter files with the demo's project, then the list is rewritten below with
    // free ports.
    fs::copy(source / "examples/demo/xoproject", home / "xoproject",
             fs::copy_options::recursive | fs::copy_options::overwrite_existing);
    fs::copy(source / "examples/demo/opcsim.xml", home / "opcsim.xml");
    std::ofstream(home / "xoproject/ks_opc.xml", std::ios::binary | std::ios::trunc)
        << ported(source / "examples/demo/xoproject/ks_opc.xml");
    kill(gw.pid, SIGHUP);
    // The log is printed on failure to show how far the apply got.
    ASSERT_TRUE(WaitFor([&] {
        return ReadFile(gw.stderr_path).find("Connect Completed.") != std::string::npos;
    })) << ReadFile(gw.stderr_path);
    EXPECT_EQ(HttpStatus(http, "/data?device=Demo"), 200);
    std::string log = ReadFile(gw.stderr_path);
    // Exactly one start of the simulation server.
    EXPECT_EQ(CountOf(log, "Simulation OPC server serves"), 1u);
    EXPECT_EQ(log.find("classid error"), std::string::npos);

    // Unchanged: the plant runs on; the new link connects to it again.
    kill(gw.pid, SIGHUP);
    ASSERT_TRUE(
        WaitFor([&] { return CountOf(ReadFile(gw.stderr_path), "Connect Completed.") == 2; }));
    log = ReadFile(gw.stderr_path);
    // Still one line with this prefix: neither a second "serves" nor a "stopped", so the server
    // was left running.
    EXPECT_EQ(CountOf(log, "Simulation OPC server"), 1u) << log;

    fs::remove(home / "opcsim.xml");
    kill(gw.pid, SIGHUP);
    EXPECT_TRUE(WaitFor([&] {
        return ReadFile(gw.stderr_path).find("Simulation OPC server stopped") != std::string::npos;
    }));
    kill(gw.pid, SIGTERM);
    EXPECT_EQ(WaitExit(gw.pid), 0);
}

// Files the gateway cannot use: a FIFO in place of the settings file, a damaged project list,
// a directory and a FIFO in place of a device's files. Start-up logs each with its path and
// never blocks; SIGTERM ends the gateway normally; nothing of the user's is rewritten (the
// column widths of the devices that could not be loaded included).
TEST_F(GatewayTest, UnusableFilesAreLoggedNeverBlockAndAreNotRewritten) {
    const fs::path project = home / "xoproject";
    // Explicit lengths keep the embedded NUL bytes in the strings.
    const std::string widths = std::string("\x01\0\0\0\x01\0\0\0\x03\0os1\x01\0\0\0\x02\0", 19) +
                               std::string("\x64\0\x78\0\0\0\0\0", 8);
    const std::string list =
        "<?xml version=\"1.0\" encoding=\"GBK\"?>\r\n<root dbver=\"1\">\r\n<rx>\r\n"
        "<device guid=\"G\" path=\"os1\"/>\r\n</rx>\r\n<tx>\r\n<ch drv=\"1\" name=\"md\"/>\r\n"
        "<ch drv=\"2\" name=\"http\"/>\r\n</tx>\r\n</root>\r\n";
    // Each case builds its unusable files and names the paths the log must mention.
    struct Case {
        const char* name;
        std::function<void()> make;
        std::vector<fs::path> named;  // each must appear in the log
    };
    const Case cases[] = {
        {"fifo settings, damaged list",
         [&] {
             // A FIFO where the settings file belongs: a blocking open of it for reading would
             // wait for a writer that never comes.
             ASSERT_EQ(mkfifo((home / "kestrel.xml").c_str(), 0644), 0);
             fs::create_directories(project);
             std::ofstream(project / "ks_opc.xml", std::ios::binary) << "<root dbver=";
             std::ofstream(project / "hmi.edi", std::ios::binary) << widths;
         },
         {home / "kestrel.xml", project / "ks_opc.xml"}},
        {"directory and fifo device files",
         [&] {
             // A directory named like the device's file.
             fs::create_directories(project / "os1/_inf.xml");
             ASSERT_EQ(mkfifo((project / "os1/db.oix").c_str(), 0644), 0);
             std::ofstream(project / "ks_opc.xml", std::ios::binary) << list;
         },
         {project / "os1/_inf.xml", project / "os1/db.oix"}},
    };
    for (const Case& c : cases) {
        // Each case starts from an empty home, so one case's files cannot affect the other.
        fs::remove_all(home);
        fs::create_directories(home);
        c.make();
        std::map<std::string, std::pair<fs::file_type, std::string>> before;
        for (auto& e : fs::recursive_directory_iterator(home)) {
            const std::string path = e.path().string();
            // symlink_status records FIFOs and directories as they are; only regular files are
            // read, since reading a FIFO would block the test.
            before[path] = {e.symlink_status().type(), e.is_regular_file() ? ReadFile(path) : ""};
        }
        // &c - cases is the case's index, giving separate logs gw0 and gw1.
        Proc gw = StartGateway(home, "gw" + std::to_string(&c - cases));
        EXPECT_TRUE(WaitFor([&] {
            return ReadFile(gw.stderr_path).find("欢迎") != std::string::npos;
        })) << c.name;
        kill(gw.pid, SIGTERM);
        EXPECT_EQ(WaitExit(gw.pid), 0) << c.name;
        const std::string log = ReadFile(gw.stderr_path);
        for (const fs::path& p : c.named) EXPECT_NE(log.find(p.string()), std::string::npos) << p;
        // What was there is there as it was (the gateway may add hmi.edi when there was none).
        for (const auto& [path, was] : before) {
            // Every entry keeps its type: a FIFO or directory was not replaced by a regular file.
            EXPECT_EQ(fs::symlink_status(path).type(), was.first) << path;
            if (was.first == fs::file_type::regular) {
                EXPECT_EQ(ReadFile(path), was.second) << path;
            }
        }
    }
}

TEST_F(GatewayTest, SighupWithADamagedProjectListKeepsEverythingServing) {
    const char* root_dir = std::getenv("KESTREL_TEST_DATA");
    ASSERT_NE(root_dir, nullptr);
    fs::copy(fs::path(root_dir) / "examples/demo", home, fs::copy_options::recursive);
    fs::remove(home / "opcsim.xml");
    const int port = FreePort();
    const fs::path list = home / "xoproject/ks_opc.xml";
    std::string text = ReadFile(list.string());
    text = std::regex_replace(text, std::regex("port=\"8080\""),
                              "port=\"" + std::to_string(port) + "\"");
    text = std::regex_replace(text, std::regex("port=\"1502\""),
                              "port=\"" + std::to_string(FreePort()) + "\"");
    std::ofstream(list, std::ios::binary | std::ios::trunc) << text;

    Proc gw = StartGateway(home, "gw");
    ASSERT_TRUE(WaitFor([&] { return HttpStatus(port, "/data?device=Demo") == 200; }));
    // A typo in a hand edit: the "tx" element loses its closing bracket.
    std::string damaged = text;
    // Drops the closing bracket of the first "<tx>".
    damaged.replace(damaged.find("<tx>"), 4, "<tx");
    std::ofstream(list, std::ios::binary | std::ios::trunc) << damaged;
    kill(gw.pid, SIGHUP);
    EXPECT_TRUE(WaitFor(
        [&] { return ReadFile(gw.stderr_path).find("ks_opc.xml 第 7 行") != std::string::npos; }));
    EXPECT_EQ(HttpStatus(port, "/data?device=Demo"), 200);
    // No "applied" line: the damaged list was rejected while the old project kept serving.
    EXPECT_EQ(ReadFile(gw.stderr_path).find("Project files applied"), std::string::npos);
    kill(gw.pid, SIGTERM);
    EXPECT_EQ(WaitExit(gw.pid), 0);
    EXPECT_EQ(ReadFile(list.string()), damaged);
}

// Whether a process has ended (gone, or only its table entry left).
bool Ended(pid_t pid) {
    // A process that is gone has no stat file, so an empty read means ended.
    const std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
    // The state letter follows the last ')' and a space; rfind is used because the command name
    // between the brackets may itself contain ')'.
    const size_t paren = stat.rfind(')');
    return stat.empty() || (paren != std::string::npos && stat.compare(paren + 2, 1, "Z") == 0);
}

TEST_F(GatewayTest, WatchdogRunsBesideTheProgramForTheHomeAndEndsWithTheGateway) {
    // Started with its watchdog this time.
    Proc gw = StartGateway(home, "gw", true);
    ASSERT_TRUE(WaitFor([&] { return Block(block_name).data != nullptr; }));
    Block block(block_name);
    ASSERT_NE(block.data, nullptr);
    // The watchdog's pid appears at offset 4 once it is running.
    ASSERT_TRUE(WaitFor([&] { return block.At(4) != 0; }));
    const pid_t watchdog = static_cast<pid_t>(block.At(4));
    const std::string proc = "/proc/" + std::to_string(watchdog);
    // Started from beside the gateway's program file, not from the home, with home and mode.
    EXPECT_EQ(fs::read_symlink(proc + "/exe"),
              fs::path(std::getenv("KESTREL_BINARY")).parent_path() / "kestrelwatch");
    std::string cmdline = ReadFile(proc + "/cmdline");
    // cmdline separates the arguments with NULs, including one after the last; as spaces they can
    // be searched, and the trailing one supplies the space after --headless.
    std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
    EXPECT_NE(cmdline.find(" --home " + home.string() + " --headless "), std::string::npos)
        << cmdline;
    // Started without the gateway's signal state: SIGHUP (which the watchdog leaves alone) is
    // not blocked, SIGPIPE is not ignored.
    const std::string status = ReadFile(proc + "/status");
    auto mask = [&](const char* field) {
        const size_t at = status.find(field);
        // Each status field name is 8 bytes with its tab, so the hex mask starts right after it
        // and stoull stops at the line end; a missing field gives all bits set, which fails both
        // checks.
        return at == std::string::npos ? ~0ull : std::stoull(status.substr(at + 8), nullptr, 16);
    };
    // Signal n is bit n - 1 of the mask.
    EXPECT_EQ(mask("SigBlk:\t") & (1ull << (SIGHUP - 1)), 0u);
    EXPECT_EQ(mask("SigIgn:\t") & (1ull << (SIGPIPE - 1)), 0u);

    kill(gw.pid, SIGTERM);
    EXPECT_EQ(WaitExit(gw.pid), 0);
    // The watchdog must end once the gateway has ended.
    EXPECT_TRUE(WaitFor([&] { return Ended(watchdog); }));
}

// A lock held by something that is no gateway is a failure, never a quiet exit 0; a message
// name that cannot be bound is logged.
TEST_F(GatewayTest, AHeldLockWithoutAGatewayFailsAndABindingFailureIsLogged) {
    {
        // The test itself holds the instance lock, and no gateway of this home is there to answer.
        platform::CNamedLock squatter(paths.instance_key);
        ASSERT_EQ(squatter.Open(), 0);
        ASSERT_TRUE(squatter.TryLock());
        Proc gw = StartGateway(home, "held");
        // Exit code 1, not the 0 of a second start.
        EXPECT_EQ(WaitExit(gw.pid), 1);
        EXPECT_NE(ReadFile(gw.stderr_path).find("no gateway of this home answers"),
                  std::string::npos);
        // Released before the next part starts its own gateway.
        squatter.Unlock();
    }
    platform::CMessageReceiver taken;
    // Taking the gateway's message name first makes its bind fail; the gateway still runs and ends
    // with 0.
    ASSERT_EQ(taken.Bind(paths.window_property), 0);
    Proc gw = StartGateway(home, "unbound");
    EXPECT_TRUE(WaitFor([&] {
        return ReadFile(gw.stderr_path).find("Program messages cannot be received") !=
               std::string::npos;
    }));
    kill(gw.pid, SIGTERM);
    EXPECT_EQ(WaitExit(gw.pid), 0);
}

TEST_F(GatewayTest, LockThatCannotBeMadeIsReportedAndEndsTheGateway) {
    const std::string missing = (root / "no/runtime/dir").string();
    // A runtime directory that does not exist; the lock cannot be made there.
    Proc gw = StartGateway(home, "gw", false, {{"XDG_RUNTIME_DIR", missing}});
    EXPECT_EQ(WaitExit(gw.pid), 1);
    const std::string err = ReadFile(gw.stderr_path);
    EXPECT_NE(err.find(missing), std::string::npos) << err;
    // The error text from the failed call is part of the message.
    EXPECT_NE(err.find("No such file or directory"), std::string::npos) << err;
}

// Runs the program with `args`; its exit code, stdout and stderr.
struct ProgramRun {
    int code = -1;
    std::string out, err;
};
// Unlike StartGateway, stdout is captured too and the call waits for the exit.
ProgramRun RunProgram(const fs::path& dir, const std::vector<std::string>& args) {
    const char* bin = std::getenv("KESTREL_BINARY");
    const std::string out = (dir / "run.stdout").string(), err = (dir / "run.stderr").string();
    const pid_t pid = fork();
    if (pid == 0) {
        // Both files are truncated, so each run's output replaces the last run's in the same
        // directory.
        dup2(open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644), 1);
        dup2(open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644), 2);
        // argv[0] is the binary's path; the strings in args outlive the exec call that reads them.
        std::vector<char*> argv{const_cast<char*>(bin)};
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(bin, argv.data());
        _exit(127);
    }
    ProgramRun r;
    r.code = WaitExit(pid);
    r.out = ReadFile(out);
    r.err = ReadFile(err);
    return r;
}

TEST_F(GatewayTest, HelpPrintsEveryOptionAndUnknownOptionsExitTwoWithTheUsage) {
    const ProgramRun help = RunProgram(root, {"--help"});
    EXPECT_EQ(help.code, 0);
    EXPECT_TRUE(help.err.empty()) << help.err;
    // Each option and environment variable must appear in the help text.
    for (const char* item : {"usage: kestrel", "--home DIR", "--headless", "--no-watchdog",
                             "KESTREL_HOME", "KESTREL_SECRET_KEY", "XDG_RUNTIME_DIR", "LANG"})
        EXPECT_NE(help.out.find(item), std::string::npos) << item;

    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--bogus"}, {"--home"}, {"--headless", "extra"}}) {
        SCOPED_TRACE(args.front());
        const ProgramRun bad = RunProgram(root, args);
        EXPECT_EQ(bad.code, 2);
        EXPECT_TRUE(bad.out.empty()) << bad.out;
        // Bad arguments print the usage to stderr only.
        EXPECT_NE(bad.err.find("usage: kestrel [--home DIR] [--headless] [--no-watchdog]"),
                  std::string::npos)
            << bad.err;
    }
}

TEST_F(GatewayTest, HomeTooLongForPlainNamesStillRuns) {
    // Over 300 bytes: the instance key, the block name and the socket name all need shortening.
    fs::path deep = root;
    // Four 80-byte segments plus their separators add over 320 bytes to the root.
    for (int i = 0; i < 4; ++i) deep /= std::string(80, static_cast<char>('a' + i));
    fs::create_directories(deep);
    ASSERT_GT(deep.string().size(), 300u);
    Proc gw = StartGateway(deep, "deep");
    ASSERT_TRUE(
        WaitFor([&] { return ReadFile(gw.stderr_path).find("欢迎") != std::string::npos; }));
    // A second start from the same long home still finds the first.
    Proc second = StartGateway(deep, "deep2");
    // The second start must still find the first and exit 0.
    EXPECT_EQ(WaitExit(second.pid, 10s), 0);
    EXPECT_TRUE(WaitFor(
        [&] { return ReadFile(gw.stderr_path).find("Another start") != std::string::npos; }));
    kill(gw.pid, SIGTERM);
    EXPECT_EQ(WaitExit(gw.pid), 0);
}

TEST_F(GatewayTest, TellsSystemdItIsReadyAliveAndStopping) {
    const std::string sock_path = (root / "notify.sock").string();
    // A datagram socket at a path of its own, given to the gateway as NOTIFY_SOCKET, collects what
    // it reports.
    int sock = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, sock_path.c_str(), sizeof addr.sun_path - 1);
    ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    Proc gw = StartGateway(home, "gw", false,
                           {{"NOTIFY_SOCKET", sock_path}, {"WATCHDOG_USEC", "2000000"}});
    std::string got;
    auto received = [&](const std::string& what) {
        return WaitFor([&] {
            char buf[512];
            for (ssize_t n; (n = recv(sock, buf, sizeof buf, MSG_DONTWAIT)) > 0;)
                got.append(buf, static_cast<size_t>(n)).push_back('|');
            return got.find(what) != std::string::npos;
        });
    };
    EXPECT_TRUE(received("READY=1"));
    EXPECT_TRUE(received("WATCHDOG=1"));
    kill(gw.pid, SIGTERM);
    EXPECT_TRUE(received("STOPPING=1"));
    EXPECT_EQ(WaitExit(gw.pid), 0);
    close(sock);
}

TEST_F(GatewayTest, UnopenableHeartbeatBlockEndsTheGatewayWithoutWritingProjectFiles) {
    // A directory where the block should be makes its open fail.
    ASSERT_EQ(platform::PrepareRuntimeDir(), 0);
    const fs::path shm_path = platform::SharedBlockPath(block_name.substr(1));
    fs::create_directories(shm_path);
    Proc gw = StartGateway(home, "gw");
    EXPECT_NE(WaitExit(gw.pid), 0);
    // Removed here because TearDown's unlink cannot remove a directory.
    fs::remove_all(shm_path);
    // The error names the block.
    EXPECT_NE(ReadFile(gw.stderr_path).find(block_name.substr(1)), std::string::npos);
    // The gateway ended before either project file was written.
    EXPECT_FALSE(fs::exists(home / "xoproject/hmi.edi"));
    EXPECT_FALSE(fs::exists(home / "xoproject/ks_opc.xml"));
}

}  // namespace
}  // namespace kestrel
