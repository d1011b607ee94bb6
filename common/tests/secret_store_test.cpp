/*
 * Exercises the secret store: ProtectSecret turns plain text into a stored form that
 * IsProtectedSecret recognises and UnprotectSecret reverses, using a 32-byte key file found
 * through SecretKeyPath. The fixture points KESTREL_SECRET_KEY at a path inside a fresh temporary
 * directory, so each test starts with no key and the first protecting call creates it. The tests
 * check which input yields kSecretOk, kSecretRejected, kSecretMalformed or kSecretNoKey.
 */
#include "common/platform/secret_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "common/tests/test_support.h"

namespace kestrel::platform {
namespace {

// Members initialise in declaration order: dir_ must exist before key_path_ reads its path, and
// env_ needs key_path_; on destruction the order reverses, so the variable is restored before the
// directory is removed.
class SecretStore : public ::testing::Test {
  protected:
    testing::TempDir dir_;
    std::string key_path_ = dir_.Path() + "/cfg/kestrel/secret.key";
    testing::ScopedEnv env_{"KESTREL_SECRET_KEY", key_path_};
};

// The result of stat is not checked; st starts zeroed, so a missing path reads as mode 0.
mode_t ModeOf(const std::string& path) {
    struct stat st {};
    ::stat(path.c_str(), &st);
    return st.st_mode & 0777;
}

TEST_F(SecretStore, RoundTripsAndCreatesAPrivateKeyFile) {
    EXPECT_FALSE(std::filesystem::exists(key_path_));
    for (const std::string& plain :
         {std::string("pw"), std::string("p@ss w0rd\xD6\xD0"), std::string(1000, 'k')}) {
        const std::string stored = ProtectSecret(plain);
        EXPECT_TRUE(IsProtectedSecret(stored));
        EXPECT_EQ(stored.find(plain), std::string::npos);
        EXPECT_TRUE(
            std::all_of(stored.begin(), stored.end(), [](char c) { return c > 0x20 && c < 0x7F; }));
        std::string back;
        EXPECT_EQ(UnprotectSecret(stored, back), kSecretOk);
        EXPECT_EQ(back, plain);
    }
    EXPECT_NE(ProtectSecret("same"), ProtectSecret("same"));  // fresh IV every time
    EXPECT_EQ(std::filesystem::file_size(key_path_), 32u);
    EXPECT_EQ(ModeOf(key_path_), 0600u);
    EXPECT_EQ(ModeOf(dir_.Path() + "/cfg/kestrel"), 0700u);
    // Empty plain text protects to the empty string, which UnprotectSecret also returns unchanged.
    EXPECT_EQ(ProtectSecret(""), "");
}

TEST_F(SecretStore, PlainValuesFromOlderFilesPassThrough) {
    std::string plain = "x";
    EXPECT_FALSE(IsProtectedSecret("secret"));
    EXPECT_EQ(UnprotectSecret("secret", plain), kSecretOk);
    EXPECT_EQ(plain, "secret");
    EXPECT_EQ(UnprotectSecret("", plain), kSecretOk);
    EXPECT_EQ(plain, "");
    EXPECT_FALSE(std::filesystem::exists(key_path_));  // no key needed for that
}

TEST_F(SecretStore, AlteredOrForeignTextIsRejected) {
    const std::string stored = ProtectSecret("hunter2");
    ASSERT_FALSE(stored.empty());
    std::string plain;

    std::string flipped = stored;
    // An index 20 characters past the prefix lies inside the stored body, and swapping between A
    // and B changes that character whatever it was.
    char& c = flipped[kSecretPrefix.size() + 20];
    c = c == 'A' ? 'B' : 'A';
    EXPECT_EQ(UnprotectSecret(flipped, plain), kSecretRejected);
    EXPECT_EQ(plain, "");

    const std::pair<std::string, int> malformed[] = {
        {std::string(kSecretPrefix), kSecretMalformed},
        {std::string(kSecretPrefix) + "!!!!", kSecretMalformed},
        {std::string(kSecretPrefix) + "QUJD", kSecretMalformed},  // too short for IV and tag
        {stored.substr(0, stored.size() - 4), kSecretRejected},
    };
    for (const auto& [text, rc] : malformed) EXPECT_EQ(UnprotectSecret(text, plain), rc) << text;

    // Another machine has another key.
    testing::ScopedEnv other("KESTREL_SECRET_KEY", dir_.Path() + "/other.key");
    EXPECT_EQ(UnprotectSecret(stored, plain), kSecretRejected);
}

TEST_F(SecretStore, ProtectingWithoutKeyCreationNeedsAnExistingKey) {
    std::string stored = "stale";
    EXPECT_EQ(ProtectSecret("pw", stored, KeyCreation::kNever), kSecretNoKey);
    // A failed call empties the output rather than leaving the stale value in it.
    EXPECT_EQ(stored, "");
    EXPECT_FALSE(std::filesystem::exists(key_path_));
    EXPECT_FALSE(std::filesystem::exists(dir_.Path() + "/cfg"));  // not even its directory

    ASSERT_TRUE(IsProtectedSecret(ProtectSecret("first")));  // creates the key
    ASSERT_EQ(ProtectSecret("pw", stored, KeyCreation::kNever), kSecretOk);
    std::string back;
    EXPECT_EQ(UnprotectSecret(stored, back), kSecretOk);
    EXPECT_EQ(back, "pw");
}

TEST_F(SecretStore, DamagedKeyFileIsNeverReplaced) {
    std::filesystem::create_directories(dir_.Path() + "/cfg/kestrel");
    // Five bytes where 32 are expected: the store reports kSecretNoKey instead of writing a new
    // key, and the size check below confirms the file was left as it was.
    std::ofstream(key_path_) << "short";
    std::string stored;
    EXPECT_EQ(ProtectSecret("pw", stored), kSecretNoKey);
    EXPECT_EQ(stored, "");
    EXPECT_EQ(std::filesystem::file_size(key_path_), 5u);
}

// With KESTREL_SECRET_KEY unset, the path is XDG_CONFIG_HOME/kestrel/secret.key, or
// HOME/.config/kestrel/secret.key when XDG_CONFIG_HOME is unset too.
TEST(SecretKeyPathTest, FollowsTheEnvironment) {
    testing::ScopedEnv key("KESTREL_SECRET_KEY", std::nullopt);
    testing::ScopedEnv home("HOME", "/home/u");
    {
        testing::ScopedEnv xdg("XDG_CONFIG_HOME", "/cfg");
        EXPECT_EQ(SecretKeyPath(), "/cfg/kestrel/secret.key");
    }
    testing::ScopedEnv xdg("XDG_CONFIG_HOME", std::nullopt);
    EXPECT_EQ(SecretKeyPath(), "/home/u/.config/kestrel/secret.key");
}

}  // namespace
}  // namespace kestrel::platform
