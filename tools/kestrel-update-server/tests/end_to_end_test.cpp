// The whole update path with the real programs: a gateway downloads a signed release from the
// update server, the next start hands over to kestrelup, which installs the new program beside
// the old one's backup and starts it with the same home. The new "program" is a script that
// notes its start and runs the real gateway, so the updater sees it come up.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <thread>

#include "common/atomic_file.h"
#include "common/platform/msg_socket.h"
#include "common/platform/named_lock.h"
#include "common/platform/paths.h"
#include "common/signature.h"
#include "common/tests/test_support.h"
#include "common/update_names.h"
#include "common/update_version.h"
#include "tools/kestrel-update-server/update_server.h"

namespace kestrel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

std::string ReadFile(const fs::path& p) {
    std::string s;
    ReadWholeFile(p.string(), s);
    return s;
}

bool WaitFor(const std::function<bool()>& cond) {
    for (int i = 0; i < 3000 && !cond(); ++i) std::this_thread::sleep_for(10ms);
    return cond();
}

std::string Sign(EVP_PKEY* key, const std::string& data) {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    unsigned char sig[64];
    size_t len = sizeof sig;
    EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key);
    EVP_DigestSign(ctx.get(), sig, &len, reinterpret_cast<const unsigned char*>(data.data()),
                   data.size());
    return std::string(reinterpret_cast<char*>(sig), len);
}

// A built program as if built for release `version`: the number written into the file is
// changed in place (same length), before the file is signed.
std::string AsRelease(std::string program, int version) {
    const std::string from = "KESTREL-UPDATE-VERSION=" + std::to_string(OwnUpdateVersion());
    const std::string to = "KESTREL-UPDATE-VERSION=" + std::to_string(version);
    EXPECT_EQ(from.size(), to.size());
    const size_t at = program.find(from);
    EXPECT_NE(at, std::string::npos);
    if (at != std::string::npos && from.size() == to.size()) program.replace(at, to.size(), to);
    return program;
}

class UpdateEndToEnd : public testing::RuntimeDirTest {
  protected:
    void SetUp() override {
        ASSERT_NE(gateway_binary_, nullptr);
        ASSERT_NE(updater_binary_, nullptr);
        ::setenv("KESTREL_SECRET_KEY", (root_ / "secret.key").c_str(), 1);
        fs::create_directories(bin_);
        fs::create_directories(home_);
        fs::create_directories(release_);
        // The installed gateway is a copy, so its own folder holds the maker's key.
        fs::copy_file(gateway_binary_, bin_ / "kestrel");
        FILE* f = std::fopen((bin_ / kUpdatePublicKeyFile).c_str(), "wb");
        PEM_write_PUBKEY(f, maker_.get());
        std::fclose(f);
        new_program_ = NewProgram(OwnUpdateVersion() + 1);
        Release(kUpdaterFile, AsRelease(ReadFile(updater_binary_), OwnUpdateVersion() + 1), true);
        Release(kGatewayFile, new_program_, true);
        gateway_ = platform::DeriveProgramPaths(home_.string(), kGatewayFile);
    }
    void TearDown() override {
        // A gateway left running is asked to leave.
        platform::PostProgramMessage(gateway_.window_property, kMsgCommand, kCmdExit, 0);
        WaitFor([&] { return !platform::IsProgramListening(gateway_.window_property); });
        ::unsetenv("KESTREL_SECRET_KEY");
    }

    // The new "program" of release `version`: notes its start, then runs the real gateway.
    std::string NewProgram(int version) {
        return "#!/bin/sh\n# KESTREL-UPDATE-VERSION=" + std::to_string(version) +
               "\necho \"$@\" > '" + (root_ / "new_started").string() + "'\nexec '" +
               gateway_binary_ + "' \"$@\"\n";
    }
    // A file of the release with its signature (or one over other bytes).
    void Release(const std::string& name, const std::string& bytes, bool good_signature) {
        ASSERT_EQ(WriteFileAtomic((release_ / name).string(), bytes), 0);
        const std::string sig = Sign(maker_.get(), good_signature ? bytes : bytes + "x");
        ASSERT_EQ(WriteFileAtomic((release_ / (name + kSignatureSuffix)).string(), sig), 0);
    }

    // Runs the installed gateway until it has downloaded the release, then stops it.
    void DownloadOnce() {
        updsrv::ServerConfig config;
        config.port = 0;
        config.probe_port = 0;
        config.version = 21;
        config.files_dir = release_.string();
        ASSERT_EQ(MakeATKeys("mq4471.fernbox.k", "4b3f9a1c7e52d8064fa1b7c93e6d2058",
                             "23,151,7,88,200,61,132,19", config.keys),
                  kATKeysOk);
        updsrv::CUserList users;
        ASSERT_TRUE(users.AddLine(updsrv::MakeUserLine("guest", "", 1000)));
        updsrv::CUpdateServer server(config, std::move(users));
        ASSERT_EQ(server.Open(), 0);
        std::atomic<bool> stop{false};
        std::thread serving([&] { server.Run(stop); });
        std::ofstream(home_ / "kestrel.xml")
            << "<?xml version=\"1.0\" encoding=\"GB2312\"?>\r\n<root><update host=\"127.0.0.1\" "
               "port=\""
            << server.Port() << "\" probe_port=\"" << server.ProbePort() << "\"/></root>\r\n";
        const pid_t gw = StartGateway("first");
        const bool downloaded = WaitFor([&] {
            return ReadFile(root_ / "first.stderr").find("更新下载完成") != std::string::npos;
        });
        ::kill(gw, SIGTERM);
        EXPECT_EQ(testing::WaitChild(gw), 0);
        stop = true;
        serving.join();
        ASSERT_TRUE(downloaded) << ReadFile(root_ / "first.stderr");
        EXPECT_EQ(server.downloads.load(), 1);
    }

    pid_t StartGateway(const std::string& tag) {
        const std::string program = (bin_ / "kestrel").string();
        const std::string err = (root_ / (tag + ".stderr")).string();
        // Emptied before the fork: a caller that waits for a line must not find the one a
        // previous run of the same tag left there.
        std::ofstream(err, std::ios::trunc);
        const pid_t pid = ::fork();
        if (pid == 0) {
            const int fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            ::dup2(fd, 2);
            ::execl(program.c_str(), program.c_str(), "--home", home_.c_str(), "--headless",
                    "--no-watchdog", nullptr);
            ::_exit(127);
        }
        return pid;
    }

    const char* gateway_binary_ = std::getenv("KESTREL_BINARY");
    const char* updater_binary_ = std::getenv("KESTRELUP_BINARY");
    testing::TempDir tmp_;
    fs::path root_ = tmp_.Path();
    fs::path bin_ = root_ / "bin";
    fs::path home_ = root_ / "home";
    fs::path release_ = root_ / "release";
    Key maker_{EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"), &EVP_PKEY_free};
    std::string new_program_;
    platform::ProgramPaths gateway_;
};

TEST_F(UpdateEndToEnd, DownloadedReleaseIsInstalledAtTheNextStart) {
    const std::string original = ReadFile(bin_ / "kestrel");
    // Both programs carry their release number, once.
    EXPECT_EQ(EmbeddedUpdateVersion(original), OwnUpdateVersion());
    EXPECT_EQ(EmbeddedUpdateVersion(ReadFile(updater_binary_)), OwnUpdateVersion());
    DownloadOnce();
    EXPECT_EQ(ReadFile(home_ / kUpdateFolder / kGatewayFile), new_program_);

    // The next start hands over and ends; the updater installs and starts the new program.
    const pid_t second = StartGateway("second");
    EXPECT_EQ(testing::WaitChild(second), 0);
    EXPECT_FALSE(fs::exists(home_ / kUpdateFolder / kUpdaterFile));
    ASSERT_TRUE(WaitFor([&] { return !ReadFile(root_ / "new_started").empty(); }))
        << ReadFile(home_ / kUpdateFolder / "kestrelup.log");
    EXPECT_EQ(ReadFile(root_ / "new_started"), "--home " + home_.string() + " --headless\n");
    EXPECT_EQ(ReadFile(bin_ / "kestrel"), new_program_);
    EXPECT_TRUE(ReadFile(bin_ / kGatewayBackupFile) == original);
    EXPECT_TRUE(WaitFor([&] { return platform::IsProgramListening(gateway_.window_property); }));
}

TEST_F(UpdateEndToEnd, ABadSignatureInstallsNothingAndTheOldGatewayRunsOn) {
    const std::string original = ReadFile(bin_ / "kestrel");
    Release(kGatewayFile, new_program_, false);
    DownloadOnce();
    const pid_t second = StartGateway("second");
    EXPECT_EQ(testing::WaitChild(second), 0);
    // The updater refuses the program and starts the installed gateway again.
    ASSERT_TRUE(WaitFor([&] { return platform::IsProgramListening(gateway_.window_property); }));
    EXPECT_NE(ReadFile(home_ / kUpdateFolder / "kestrelup.log").find("签名校验"),
              std::string::npos);
    EXPECT_TRUE(ReadFile(bin_ / "kestrel") == original);
    EXPECT_FALSE(fs::exists(bin_ / kGatewayBackupFile));
    EXPECT_FALSE(fs::exists(root_ / "new_started"));
}

// Whoever can play the update server can offer any older release the maker once signed.
TEST_F(UpdateEndToEnd, AnOlderSignedReleaseIsNotInstalledAndTheOldGatewayRunsOn) {
    const std::string original = ReadFile(bin_ / "kestrel");
    Release(kGatewayFile, NewProgram(OwnUpdateVersion() - 1), true);
    DownloadOnce();
    const pid_t second = StartGateway("second");
    EXPECT_EQ(testing::WaitChild(second), 0);
    ASSERT_TRUE(WaitFor([&] { return platform::IsProgramListening(gateway_.window_property); }));
    EXPECT_NE(ReadFile(home_ / kUpdateFolder / "kestrelup.log").find("不高于已安装的版本"),
              std::string::npos);
    EXPECT_TRUE(ReadFile(bin_ / "kestrel") == original);
    EXPECT_FALSE(fs::exists(root_ / "new_started"));

    // An older updater is not even started: the gateway goes on by itself.
    Release(kUpdaterFile, AsRelease(ReadFile(updater_binary_), OwnUpdateVersion() - 1), true);
    Release(kGatewayFile, NewProgram(OwnUpdateVersion() + 1), true);
    platform::PostProgramMessage(gateway_.window_property, kMsgCommand, kCmdExit, 0);
    ASSERT_TRUE(WaitFor([&] { return !platform::IsProgramListening(gateway_.window_property); }));
    // It stops listening before its shutdown ends: the next start must find the instance free.
    platform::CNamedLock instance(gateway_.instance_key);
    ASSERT_EQ(instance.Open(), 0);
    bool free = false;
    ASSERT_TRUE(WaitFor([&] { return free || (free = instance.TryLock()); }));
    instance.Unlock();
    DownloadOnce();
    const pid_t third = StartGateway("third");
    ASSERT_TRUE(WaitFor([&] {
        return ReadFile(root_ / "third.stderr").find("is not newer than this gateway") !=
               std::string::npos;
    })) << ReadFile(root_ / "third.stderr");
    ::kill(third, SIGTERM);
    EXPECT_EQ(testing::WaitChild(third), 0);
    EXPECT_TRUE(ReadFile(bin_ / "kestrel") == original);
    EXPECT_FALSE(fs::exists(root_ / "new_started"));
}

}  // namespace
}  // namespace kestrel
