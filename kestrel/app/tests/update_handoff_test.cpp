#include "kestrel/app/update_handoff.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

namespace fs = std::filesystem;

namespace kestrel {
namespace {

class UpdateHandOffTest : public ::testing::Test {
  protected:
    void SetUp() override {
        home = fs::temp_directory_path() / ("kestrel_handoff_" + std::to_string(getpid()));
        fs::remove_all(home);
        fs::create_directories(home / "update");
        key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
        ASSERT_NE(key, nullptr);
        FILE* f = std::fopen((home / kUpdatePublicKeyFile).c_str(), "wb");
        ASSERT_EQ(PEM_write_PUBKEY(f, key), 1);
        std::fclose(f);
        marker = home / "started";
        // The updater stand-in proves it ran by leaving a file.
        std::ofstream(home / "update/kestrelup")
            << "#!/bin/sh\ntouch '" << marker.string() << "'\n";
    }
    void TearDown() override {
        EVP_PKEY_free(key);
        fs::remove_all(home);
    }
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
    bool WaitMarker() {
        for (int i = 0; i < 250 && !fs::exists(marker); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return fs::exists(marker);
    }
    fs::path home, marker;
    EVP_PKEY* key = nullptr;
};

TEST_F(UpdateHandOffTest, SignedUpdaterIsBackedUpAndStarted) {
    Sign(home / "update/kestrelup", home / "update/kestrelup.sig");
    EXPECT_EQ(RunUpdateHandOff(home.string()), 0);
    EXPECT_TRUE(WaitMarker());
    EXPECT_TRUE(fs::exists(home / "update/kestrelup_bak"));
    EXPECT_FALSE(fs::exists(home / "update/kestrelup"));
}

TEST_F(UpdateHandOffTest, UnsignedOrTamperedUpdaterIsNotStarted) {
    // Signature of other content: the file was changed after signing.
    std::ofstream(home / "other") << "something else";
    Sign(home / "other", home / "update/kestrelup.sig");
    EXPECT_LT(RunUpdateHandOff(home.string()), 0);
    EXPECT_TRUE(fs::exists(home / "update/kestrelup_bak"));
    EXPECT_FALSE(fs::exists(home / "update/kestrelup"));
    // No signature at all.
    std::ofstream(home / "update/kestrelup") << "#!/bin/sh\ntouch '" << marker.string() << "'\n";
    EXPECT_LT(RunUpdateHandOff(home.string()), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(fs::exists(marker));
}

TEST_F(UpdateHandOffTest, NothingWaitingMeansNormalStart) {
    fs::remove(home / "update/kestrelup");
    EXPECT_LT(RunUpdateHandOff(home.string()), 0);
    EXPECT_FALSE(fs::exists(home / "update/kestrelup_bak"));
}

}  // namespace
}  // namespace kestrel
