// The updater against stand-ins that live in this test: the "gateway" is this process holding
// the gateway's instance lock and listening on its window property; the programs it installs and
// starts are small scripts that leave their pid in a file.
#include "kestrelup/updater.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

#include "common/atomic_file.h"
#include "common/platform/msg_socket.h"
#include "common/platform/named_lock.h"
#include "common/signature.h"
#include "common/tests/test_support.h"
#include "common/update_names.h"
#include "common/update_version.h"

namespace kestrel::updater {
namespace {

namespace fs = std::filesystem;
using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

// A fresh Ed25519 key each time; SetUp asserts that both keys were made.
Key NewKey() {
    return Key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"), &EVP_PKEY_free);
}

// Writes only the public half, as PEM, which is the form the updater reads as the maker's key.
void WritePublicKey(EVP_PKEY* key, const fs::path& path) {
    FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    PEM_write_PUBKEY(f, key);
    std::fclose(f);
}

// Ed25519 signs the whole message in one EVP_DigestSign call with no digest named, giving a
// 64-byte signature.
std::string Sign(EVP_PKEY* key, const std::string& data) {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    unsigned char sig[64];
    size_t len = sizeof sig;
    EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key);
    EVP_DigestSign(ctx.get(), sig, &len, reinterpret_cast<const unsigned char*>(data.data()),
                   data.size());
    return std::string(reinterpret_cast<char*>(sig), len);
}

std::string ReadFile(const fs::path& p) {
    std::string s;
    ReadWholeFile(p.string(), s);
    return s;
}

// A program of release `version` (none when negative) that adds its pid to `marker`, its
// arguments to `marker`.args, and stays; or that ends at once with `exit_code`.
std::string Script(const fs::path& marker, int version, int exit_code = -1) {
    // The version comment is what EmbeddedUpdateVersion looks for. exec keeps the recorded pid as
    // the process that stays running, so TearDown can kill it, and sleep 30 bounds any program
    // that is missed.
    std::string s = "#!/bin/sh\n";
    if (version >= 0) s += "# KESTREL-UPDATE-VERSION=" + std::to_string(version) + "\n";
    if (exit_code >= 0) return s + "exit " + std::to_string(exit_code) + "\n";
    return s + "echo $$ >> '" + marker.string() + "'\necho \"$@\" >> '" + marker.string() +
           ".args'\nexec sleep 30\n";
}

// The old program's release; the new program is one higher.
constexpr int kInstalled = 20;  // the installed program's release

class Updater : public testing::RuntimeDirTest {
  protected:
    // Installs the old program as bin/kestrel and puts the maker's public key beside it. A signed
    // new release goes into home's update folder. The paths are derived as the gateway's hand-off
    // would give them: the updater's own path in the update folder, plus --home, --program and
    // --headless.
    void SetUp() override {
        fs::create_directories(bin_);
        fs::create_directories(home_ / kUpdateFolder);
        ASSERT_TRUE(maker_ && stranger_);
        WritePublicKey(maker_.get(), bin_ / kUpdatePublicKeyFile);
        old_program_ = Script(old_marker_, kInstalled);
        new_program_ = Script(new_marker_, kInstalled + 1);
        ASSERT_EQ(WriteFileAtomic((bin_ / "kestrel").string(), old_program_, 0755), 0);
        PutNewProgram(new_program_, Sign(maker_.get(), new_program_));
        std::string error;
        ASSERT_TRUE(DeriveUpdaterPaths(
            (home_ / kUpdateFolder / kUpdaterBackupFile).string(),
            {kOptHome, home_.string(), kOptProgram, (bin_ / "kestrel").string(), kOptHeadless},
            paths_, error))
            << error;
    }
    // Ends every program the scripts recorded, old and new, so none outlives the test.
    void TearDown() override {
        for (const fs::path& m : {old_marker_, new_marker_}) {
            std::ifstream in(m);
            for (int pid = 0; in >> pid;) ::kill(pid, SIGTERM);
        }
    }

    // Both files are written atomically; a case that needs no signature removes the .sig file
    // afterwards.
    void PutNewProgram(const std::string& bytes, const std::string& signature) {
        ASSERT_EQ(WriteFileAtomic(paths_new(), bytes), 0);
        ASSERT_EQ(WriteFileAtomic(paths_new() + kSignatureSuffix, signature), 0);
    }
    std::string paths_new() const { return (home_ / kUpdateFolder / kGatewayFile).string(); }

    // This process plays the running gateway.
    void GatewayRuns() {
        // Holding the instance lock and the window property's socket is what makes the updater see
        // a running gateway.
        gateway_lock_ = std::make_unique<platform::CNamedLock>(paths_.gateway.instance_key);
        ASSERT_EQ(gateway_lock_->Open(), 0);
        ASSERT_TRUE(gateway_lock_->TryLock());
        ASSERT_EQ(gateway_socket_.Bind(paths_.gateway.window_property), 0);
    }
    std::vector<platform::ProgramMessage> Messages() {
        std::vector<platform::ProgramMessage> m;
        gateway_socket_.Receive(m);
        return m;
    }

    // The updater's waits: the playing gateway leaves when asked (if it obeys), and a started
    // program "listens" once its marker file is there.
    CUpdater::Hooks Hooks() {
        CUpdater::Hooks h;
        // Each updater sleep first reads the gateway's messages; an exit command releases the lock
        // and socket when obeys_exit_ is set. Once a started program's marker appears, binding the
        // property again makes it look listening. Real sleeps are capped at 20 ms to keep the
        // tests short.
        h.sleep = [this](int ms) {
            ++sleeps_;
            for (const auto& m : Messages()) {
                if (m.msg == kMsgCommand && m.wparam == kCmdExit && obeys_exit_) {
                    gateway_lock_->Unlock();
                    gateway_socket_.Close();
                }
            }
            if (!started_socket_.IsBound() && (fs::exists(old_marker_) || fs::exists(new_marker_)))
                started_socket_.Bind(paths_.gateway.window_property);
            std::this_thread::sleep_for(std::chrono::milliseconds(std::min(ms, 20)));
        };
        // The answer to whether the installed program should be started.
        h.ask_start = [this] { return answer_yes_; };
        return h;
    }
    // Waits (bounded) for a started program's marker.
    bool Started(const fs::path& marker) {
        // Polls up to 500 times, 10 ms apart, which gives about five seconds.
        for (int i = 0; i < 500 && ReadFile(marker).empty(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return !ReadFile(marker).empty();
    }
    bool Said(const CUpdater& u, const std::string& text) {
        for (const std::string& l : u.Lines())
            if (l.find(text) != std::string::npos) return true;
        return false;
    }

    // Declared first, so the paths below it are built from an existing temporary root.
    testing::TempDir root_;
    fs::path bin_ = fs::path(root_.Path()) / "bin";
    fs::path home_ = fs::path(root_.Path()) / "home";
    fs::path old_marker_ = fs::path(root_.Path()) / "old.pid";
    fs::path new_marker_ = fs::path(root_.Path()) / "new.pid";
    // Only maker_'s public key is ever placed beside the program.
    Key maker_ = NewKey();
    Key stranger_ = NewKey();
    std::string old_program_, new_program_;
    UpdaterPaths paths_;
    std::unique_ptr<platform::CNamedLock> gateway_lock_;
    platform::CMessageReceiver gateway_socket_, started_socket_;
    bool obeys_exit_ = true;
    bool answer_yes_ = true;
    int sleeps_ = 0;
};

// With no lock held, one tick installs at once. The old bytes go to the backup, the new program
// gets mode 0755 and is started, and no waiting line is written.
TEST_F(Updater, WithoutAGatewayTheFirstTickInstallsAndStartsTheNewProgram) {
    CUpdater u(paths_, Hooks());
    u.Begin();
    EXPECT_EQ(u.Title(), "Kestrel程序自动升级...");
    u.OnTick();
    EXPECT_EQ(u.GetState(), CUpdater::State::kEnded);
    EXPECT_EQ(ReadFile(bin_ / "kestrel"), new_program_);
    EXPECT_EQ(ReadFile(bin_ / kGatewayBackupFile), old_program_);
    EXPECT_TRUE(fs::status(bin_ / "kestrel").permissions() == fs::perms(0755));
    EXPECT_TRUE(Started(new_marker_));
    EXPECT_FALSE(Said(u, "等待主程序退出"));
}

// The lines grow by one per tick up to 11, are then cleared, and grow again to 8. That makes 19
// ticks, and the exit command is sent on the 20th.
TEST_F(Updater, AGatewayThatStaysIsAskedToExitAfterTwentyTicks) {
    GatewayRuns();
    CUpdater u(paths_, Hooks());
    u.Begin();
    const auto told = Messages();
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(told[0].msg, kMsgWaitForExit);
    EXPECT_EQ(told[0].wparam, kWaitingUpdater);
    // One waiting line per tick; a list of more than ten is emptied before the next.
    const size_t sizes[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 1, 2, 3, 4, 5, 6, 7, 8};
    for (const size_t size : sizes) {
        u.OnTick();
        ASSERT_EQ(u.GetState(), CUpdater::State::kWaiting);
        ASSERT_EQ(u.Lines().size(), size);
        EXPECT_NE(u.Lines().back().find(" 等待主程序退出..."), std::string::npos);
    }
    u.OnTick();  // the 20th: the exit command, and the gateway obeys
    EXPECT_EQ(u.GetState(), CUpdater::State::kEnded);
    EXPECT_EQ(ReadFile(bin_ / "kestrel"), new_program_);
    EXPECT_TRUE(Started(new_marker_));
}

TEST_F(Updater, AGatewayThatIgnoresTheExitCommandKeepsItsProgram) {
    GatewayRuns();
    obeys_exit_ = false;
    CUpdater u(paths_, Hooks());
    u.Begin();
    // Every sleep happens within the exit checks, so sleeps_ equals kExitChecks. After them the
    // updater gives up with the old program still in place.
    for (int i = 0; i < CUpdater::kMaxWaitTicks; ++i) u.OnTick();
    EXPECT_EQ(sleeps_, CUpdater::kExitChecks);  // 5 s of 100 ms checks
    EXPECT_EQ(u.GetState(), CUpdater::State::kFailed);
    EXPECT_EQ(ReadFile(bin_ / "kestrel"), old_program_);
    EXPECT_TRUE(Said(u, "主程序仍在运行"));
}

// Each case fails the signature check before anything is installed, so no backup file is ever
// made.
TEST_F(Updater, AProgramWithoutTheMakersSignatureIsNotInstalled) {
    std::string altered = new_program_;
    altered += "\n";
    const struct {
        const char* what;
        std::string bytes;
        std::string signature;
        bool key_in_update_folder;
    } cases[] = {
        {"no signature", new_program_, "", false},
        {"another key", new_program_, Sign(stranger_.get(), new_program_), false},
        {"altered after signing", altered, Sign(maker_.get(), new_program_), false},
        // A key that came with the download is not the maker's.
        {"key from the download", new_program_, Sign(stranger_.get(), new_program_), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        PutNewProgram(c.bytes, c.signature);
        if (c.key_in_update_folder)
            WritePublicKey(stranger_.get(), home_ / kUpdateFolder / kUpdatePublicKeyFile);
        // Here the signature file must be missing, not merely empty.
        if (c.signature.empty()) fs::remove(paths_new() + kSignatureSuffix);
        CUpdater u(paths_, Hooks());
        u.Begin();
        u.OnTick();
        EXPECT_EQ(u.GetState(), CUpdater::State::kFailed);
        EXPECT_TRUE(Said(u, "签名校验"));
        EXPECT_EQ(ReadFile(bin_ / "kestrel"), old_program_);
        EXPECT_FALSE(fs::exists(bin_ / kGatewayBackupFile));
    }
    // Headless, the old gateway starts again so the site keeps running.
    EXPECT_TRUE(Started(old_marker_));
}

// The new release's embedded number must be higher than the installed one's; an equal number is
// refused too, and a release with no number is refused.
TEST_F(Updater, AnOlderOrUnnumberedSignedReleaseIsNotInstalled) {
    const struct {
        const char* what;
        int version;
        const char* said;
    } cases[] = {
        {"older", kInstalled - 1, "不高于已安装的版本 20"},
        {"the same", kInstalled, "不高于已安装的版本 20"},
        {"without a number", -1, "没有版本号"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string release = Script(new_marker_, c.version);
        PutNewProgram(release, Sign(maker_.get(), release));
        CUpdater u(paths_, Hooks());
        u.Begin();
        u.OnTick();
        EXPECT_EQ(u.GetState(), CUpdater::State::kFailed);
        EXPECT_TRUE(Said(u, c.said));
        EXPECT_EQ(ReadFile(bin_ / "kestrel"), old_program_);
        EXPECT_FALSE(fs::exists(bin_ / kGatewayBackupFile));
    }
    // Each failed case starts the old program again, and the refused release never runs.
    EXPECT_TRUE(Started(old_marker_));
    EXPECT_FALSE(fs::exists(new_marker_));

    // A program installed before releases carried their number takes any numbered release.
    const std::string unnumbered = Script(old_marker_, -1);
    ASSERT_EQ(WriteFileAtomic((bin_ / "kestrel").string(), unnumbered, 0755), 0);
    PutNewProgram(new_program_, Sign(maker_.get(), new_program_));
    CUpdater u(paths_, Hooks());
    u.Begin();
    u.OnTick();
    EXPECT_EQ(u.GetState(), CUpdater::State::kEnded);
    EXPECT_EQ(ReadFile(bin_ / "kestrel"), new_program_);
}

// A stranger's signature makes the install fail. The restarted old gateway gets --home, and gets
// --headless only when the updater ran headless.
TEST_F(Updater, NothingInstalledStartsTheOldGatewayAgainInTheModeItRan) {
    PutNewProgram(new_program_, Sign(stranger_.get(), new_program_));
    const fs::path args = old_marker_.string() + ".args";
    for (const bool headless : {true, false}) {
        SCOPED_TRACE(headless ? "headless" : "desktop");
        fs::remove(args);
        paths_.headless = headless;
        CUpdater u(paths_, Hooks());
        u.Begin();
        u.OnTick();
        EXPECT_EQ(u.GetState(), CUpdater::State::kFailed);
        ASSERT_TRUE(Started(args));
        EXPECT_EQ(ReadFile(args),
                  "--home " + home_.string() + (headless ? " --headless" : "") + "\n");
        // Why, and that the gateway runs again, is in the updater's log.
        EXPECT_TRUE(Said(u, "签名校验"));
        EXPECT_TRUE(Said(u, "原主程序已重新启动"));
        EXPECT_NE(ReadFile(paths_.log_file).find("原主程序已重新启动"), std::string::npos);
    }
}

// The signed release exits with code 3 as soon as it starts. The updater restores the backup and
// starts the old program, and still ends in kEnded.
TEST_F(Updater, ANewProgramThatDiesAtStartIsRolledBack) {
    const std::string broken = Script(new_marker_, kInstalled + 1, 3);
    PutNewProgram(broken, Sign(maker_.get(), broken));
    CUpdater u(paths_, Hooks());
    u.Begin();
    u.OnTick();
    EXPECT_EQ(u.GetState(), CUpdater::State::kEnded);
    EXPECT_TRUE(Said(u, "恢复原主程序"));
    EXPECT_EQ(ReadFile(bin_ / "kestrel"), old_program_);
    EXPECT_TRUE(Started(old_marker_));
}

// Answering no installs the new program without starting it. The 200 ms pause gives a wrong start
// time to leave its marker, and sleeps_ stays 0 because no wait ran.
TEST_F(Updater, AnsweringNoInstallsWithoutStarting) {
    answer_yes_ = false;
    CUpdater u(paths_, Hooks());
    u.Begin();
    u.OnTick();
    EXPECT_EQ(u.GetState(), CUpdater::State::kEnded);
    EXPECT_EQ(ReadFile(bin_ / "kestrel"), new_program_);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(fs::exists(new_marker_));
    EXPECT_EQ(sleeps_, 0);
}

// A marker followed directly by a NUL has no number and is skipped. Repeated equal numbers agree,
// while conflicting or overlong numbers give -1.
TEST(UpdateVersion, ReadFromTheProgramBytes) {
    using namespace std::string_literals;
    const struct {
        std::string bytes;
        int version;
    } cases[] = {
        {"\x7f"
         "ELF..KESTREL-UPDATE-VERSION=21\0..."s,
         21},
        {"#!/bin/sh\n# KESTREL-UPDATE-VERSION=7\nexit 0\n", 7},
        {"no number here", -1},
        // The search text alone, as it may stand in a program, is no number.
        {"KESTREL-UPDATE-VERSION=\0KESTREL-UPDATE-VERSION=22\0"s, 22},
        {"KESTREL-UPDATE-VERSION=23 KESTREL-UPDATE-VERSION=23", 23},
        {"KESTREL-UPDATE-VERSION=23 KESTREL-UPDATE-VERSION=19", -1},
        {"KESTREL-UPDATE-VERSION=1234567890", -1},
    };
    for (const auto& c : cases) EXPECT_EQ(EmbeddedUpdateVersion(c.bytes), c.version) << c.bytes;
}

// With no options, home is the folder above update and the program is home/kestrel. The public key
// lies beside the program. The lock and property names are the home path in upper case with
// slashes turned into underscores.
TEST(UpdaterPaths, DerivedFromTheOwnFolderOrTheHandOffsOptions) {
    UpdaterPaths p;
    std::string error;
    ASSERT_TRUE(DeriveUpdaterPaths("/opt/gw/update/kestrelup_bak", {}, p, error));
    EXPECT_EQ(p.home, "/opt/gw");
    EXPECT_EQ(p.program, "/opt/gw/kestrel");
    EXPECT_EQ(p.new_program, "/opt/gw/update/kestrel");
    EXPECT_EQ(p.signature, "/opt/gw/update/kestrel.sig");
    EXPECT_EQ(p.public_key, "/opt/gw/kestrel_update_pub.pem");
    EXPECT_EQ(p.backup, "/opt/gw/kestrel_bak");
    EXPECT_EQ(p.gateway.window_property, "_OPT_GW_KESTREL_WND");
    EXPECT_FALSE(p.headless);

    ASSERT_TRUE(DeriveUpdaterPaths(
        "/var/lib/gw/update/kestrelup_bak",
        {"--home", "/var/lib/gw", "--program", "/usr/bin/kestrel", "--headless"}, p, error));
    EXPECT_EQ(p.new_program, "/var/lib/gw/update/kestrel");
    EXPECT_EQ(p.public_key, "/usr/bin/kestrel_update_pub.pem");
    EXPECT_EQ(p.gateway.instance_key, "_VAR_LIB_GW_KESTREL");
    EXPECT_TRUE(p.headless);

    // Both are refused: a --program naming sh, and an unknown option.
    EXPECT_FALSE(DeriveUpdaterPaths("/x/update/kestrelup", {"--program", "/usr/bin/sh"}, p, error));
    EXPECT_FALSE(DeriveUpdaterPaths("/x/update/kestrelup", {"--force"}, p, error));
}

}  // namespace
}  // namespace kestrel::updater
