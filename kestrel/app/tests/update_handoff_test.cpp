/*
 * Tests RunUpdateHandOff against a temporary home and a separate program directory. The fixture
 * makes an Ed25519 key, writes its public key beside the program, and places a shell-script
 * updater in home/update that records its arguments in a marker file. Each test signs the updater,
 * or leaves it unsigned or signed wrongly, and calls HandOff. It then checks the return value, the
 * kestrelup_bak backup, the log and whether the marker appeared. A started updater runs on its
 * own, so the tests poll the marker, or sleep before asserting that it is absent.
 */
#include "kestrel/app/update_handoff.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "common/signature.h"
#include "common/update_names.h"
#include "common/update_version.h"
#include "kestrel/core/log.h"

namespace fs = std::filesystem;

namespace kestrel {
namespace {

class UpdateHandOffTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Named by process id; remove_all clears leftovers of an earlier run with the same id.
        home = fs::temp_directory_path() / ("kestrel_handoff_" + std::to_string(getpid()));
        fs::remove_all(home);
        fs::create_directories(home / "update");
        fs::create_directories(bin);
        key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
        ASSERT_NE(key, nullptr);
        // The trusted public key sits in bin, beside the program path given to RunUpdateHandOff; a
        // key placed in home/update must not count.
        FILE* f = std::fopen((bin / kUpdatePublicKeyFile).c_str(), "wb");
        ASSERT_EQ(PEM_write_PUBKEY(f, key), 1);
        std::fclose(f);
        marker = home / "started";
        // The updater stand-in proves it ran by leaving its arguments in a file.
        std::ofstream(home / "update/kestrelup") << Updater(OwnUpdateVersion() + 1, "\"$@\"");
    }
    // An updater of release `version` (none when negative) that writes `text` to the marker.
    std::string Updater(int version, const std::string& text) {
        // Without a version the header line is left out. Updater(5, "ran") gives "#!/bin/sh", "#
        // KESTREL-UPDATE-VERSION=5" and "echo ran > '<marker>'"; with "\"$@\"" the script echoes
        // its own arguments.
        std::string s = "#!/bin/sh\n";
        if (version >= 0) s += "# KESTREL-UPDATE-VERSION=" + std::to_string(version) + "\n";
        return s + "echo " + text + " > '" + marker.string() + "'\n";
    }
    // TakeAll empties the queue, so each call sees only records since the last one.
    bool Logged(const std::string& text) {
        for (const LogRecord& r : GeneralLogQueue().TakeAll())
            if (r.content.find(text) != std::string::npos) return true;
        return false;
    }
    void TearDown() override {
        EVP_PKEY_free(key);
        fs::remove_all(home);
        fs::remove_all(bin);
    }
    // Ed25519 signs in one shot: no digest is named in DigestSignInit and the whole file goes to a
    // single EVP_DigestSign; the 64-byte signature is written raw.
    void Sign(const fs::path& file, const fs::path& sig_path) {
        std::ifstream in(file, std::ios::binary);
        std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EVP_MD_CTX* ctx = EVP_MD_CTX_new();
        ASSERT_EQ(EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key), 1);
        unsigned char sig[64];
        size_t len = sizeof sig;
        ASSERT_EQ(EVP_DigestSign(ctx, sig, &len,
                                 reinterpret_cast<const unsigned char*>(data.data()), data.size()),
                  1);
        EVP_MD_CTX_free(ctx);
        std::ofstream(sig_path, std::ios::binary).write(reinterpret_cast<char*>(sig), len);
    }
    // Waits (bounded) until the started updater has written its line.
    bool WaitMarker() {
        // At most 250 polls of 20 ms, about 5 s.
        for (int i = 0; i < 250 && Arguments().empty(); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return !Arguments().empty();
    }
    int HandOff(const std::function<void()>& before_start = {}) {
        // The true argument appears as --headless among the updater's arguments.
        return RunUpdateHandOff(home.string(), (bin / "kestrel").string(), true, before_start);
    }
    std::string Arguments() {
        // Only the first line is read; it is empty when the marker does not exist yet.
        std::ifstream in(marker);
        std::string line;
        std::getline(in, line);
        return line;
    }
    fs::path home, marker;
    // Set where it is declared, so SetUp can create the directory and TearDown can remove it.
    fs::path bin = fs::temp_directory_path() / ("kestrel_handoff_bin_" + std::to_string(getpid()));
    EVP_PKEY* key = nullptr;
};

TEST_F(UpdateHandOffTest, SignedUpdaterIsBackedUpAndStarted) {
    Sign(home / "update/kestrelup", home / "update/kestrelup.sig");
    // Success returns 0 and moves the updater to kestrelup_bak, leaving no kestrelup.
    EXPECT_EQ(HandOff(), 0);
    ASSERT_TRUE(WaitMarker());
    // Home, program file and mode, so the updater starts the new gateway as this one ran.
    EXPECT_EQ(Arguments(), "--home " + home.string() + " --program " + (bin / "kestrel").string() +
                               " --headless");
    EXPECT_TRUE(fs::exists(home / "update/kestrelup_bak"));
    EXPECT_FALSE(fs::exists(home / "update/kestrelup"));
}

TEST_F(UpdateHandOffTest, UnsignedOrTamperedUpdaterIsNotStarted) {
    // Signature of other content: the file was changed after signing.
    std::ofstream(home / "other") << "something else";
    // A valid signature over other bytes is refused with a negative result, yet the updater is
    // still moved to the backup.
    Sign(home / "other", home / "update/kestrelup.sig");
    EXPECT_LT(HandOff(), 0);
    EXPECT_TRUE(fs::exists(home / "update/kestrelup_bak"));
    EXPECT_FALSE(fs::exists(home / "update/kestrelup"));
    // No signature at all: the earlier one is not taken for it.
    std::ofstream(home / "update/kestrelup") << "#!/bin/sh\ntouch '" << marker.string() << "'\n";
    EXPECT_LT(HandOff(), 0);
    // The unsigned updater is refused, and no backup signature is produced.
    EXPECT_FALSE(fs::exists(home / "update/kestrelup_bak.sig"));
    // Signed with a key that came along in the download: only the key beside the program counts.
    EVP_PKEY* stranger = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
    FILE* f = std::fopen((home / "update" / kUpdatePublicKeyFile).c_str(), "wb");
    PEM_write_PUBKEY(f, stranger);
    std::fclose(f);
    std::swap(key, stranger);
    std::ofstream(home / "update/kestrelup") << "#!/bin/sh\ntouch '" << marker.string() << "'\n";
    Sign(home / "update/kestrelup", home / "update/kestrelup.sig");
    std::swap(key, stranger);
    EVP_PKEY_free(stranger);
    EXPECT_LT(HandOff(), 0);
    // A started script writes the marker asynchronously, so the test waits before asserting it
    // never appeared.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(fs::exists(marker));
}

TEST_F(UpdateHandOffTest, ASignedUpdaterThatIsNotNewerIsNotStarted) {
    const struct {
        const char* what;
        int version;
        const char* logged;
    } cases[] = {
        {"older", OwnUpdateVersion() - 1, "is not newer than this gateway"},
        {"the same", OwnUpdateVersion(), "is not newer than this gateway"},
        {"without a number", -1, "carries no release number"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::ofstream(home / "update/kestrelup") << Updater(c.version, "ran");
        Sign(home / "update/kestrelup", home / "update/kestrelup.sig");
        // Every case returns -3, logs its own reason and removes kestrelup, even though the
        // signature is valid.
        EXPECT_EQ(HandOff(), -3);
        EXPECT_TRUE(Logged(c.logged));
        EXPECT_FALSE(fs::exists(home / "update/kestrelup"));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(fs::exists(marker));
}

TEST_F(UpdateHandOffTest, WhatRunsIsTheCheckedBytesWhateverBecomesOfTheFile) {
    const fs::path backup = home / "update/kestrelup_bak";
    const std::string other = Updater(OwnUpdateVersion() + 1, "swapped");
    const struct {
        const char* what;
        std::function<void()> change;
    } cases[] = {
        {"another file renamed over it",
         [&] {
             std::ofstream(home / "other") << other;
             fs::rename(home / "other", backup);
         }},
        {"written over in place", [&] { std::ofstream(backup, std::ios::trunc) << other; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Cleared for each case so WaitMarker waits for this run's line.
        fs::remove(marker);
        std::ofstream(home / "update/kestrelup") << Updater(OwnUpdateVersion() + 1, "checked");
        Sign(home / "update/kestrelup", home / "update/kestrelup.sig");
        // The change runs inside the hand-off before the updater starts; the marker still says
        // "checked", so the bytes that were verified are the ones executed, whether the backup was
        // replaced by a rename or overwritten in place.
        EXPECT_EQ(HandOff(c.change), 0);
        ASSERT_TRUE(WaitMarker());
        EXPECT_EQ(Arguments(), "checked");
    }
}

TEST_F(UpdateHandOffTest, NothingWaitingMeansNormalStart) {
    fs::remove(home / "update/kestrelup");
    // With no updater waiting the result is negative and no backup is made.
    EXPECT_LT(HandOff(), 0);
    EXPECT_FALSE(fs::exists(home / "update/kestrelup_bak"));
}

}  // namespace
}  // namespace kestrel
