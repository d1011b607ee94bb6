/*
 * Checks the update signature checks: VerifyFileSignature reads the signed file, VerifySignature
 * takes its bytes, and both read a signature file and a PEM public key and return a
 * SignatureResult. Keys are generated with OpenSSL for each test, and SetUp writes the maker's
 * public key and the content file, so each test only has to write the signature it wants.
 */
#include "common/signature.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <string>

#include "common/tests/test_support.h"

namespace kestrel {
namespace {

using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

// EVP_PKEY_Q_keygen takes the curve name as an extra argument only for EC; a failed generation
// yields a null Key, which SetUp asserts against.
Key NewKey(const char* type, const char* param = nullptr) {
    return Key(param ? EVP_PKEY_Q_keygen(nullptr, nullptr, type, param)
                     : EVP_PKEY_Q_keygen(nullptr, nullptr, type),
               &EVP_PKEY_free);
}

// An ASSERT here ends only this helper; the test goes on but is already marked failed.
void WritePublicKey(EVP_PKEY* key, const std::string& path) {
    FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(PEM_write_PUBKEY(f, key), 1);
    std::fclose(f);
}

std::string Sign(EVP_PKEY* key, const std::string& data) {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    // An Ed25519 signature is 64 bytes; the digest is left null because Ed25519 signs the message
    // itself in one EVP_DigestSign call.
    unsigned char sig[64];
    size_t len = sizeof sig;
    if (EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key) != 1 ||
        EVP_DigestSign(ctx.get(), sig, &len, reinterpret_cast<const unsigned char*>(data.data()),
                       data.size()) != 1) {
        return {};
    }
    return std::string(reinterpret_cast<char*>(sig), len);
}

void WriteBytes(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

class Signature : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(maker_ && stranger_ && ec_);
        WritePublicKey(maker_.get(), key_);
        WriteBytes(file_, content_);
    }
    testing::TempDir dir_;
    Key maker_ = NewKey("ED25519");
    Key stranger_ = NewKey("ED25519");
    Key ec_ = NewKey("EC", "P-256");
    // The explicit length 19 keeps the embedded NUL and also the literal's closing NUL, so the
    // last byte is 0 and the verifiers must not stop at a NUL.
    const std::string content_ = std::string("#!/bin/sh\n\0exit 0\n", 19);
    std::string file_ = dir_.Path() + "/kestrelup";
    std::string sig_ = file_ + kSignatureSuffix;
    std::string key_ = dir_.Path() + "/" + kUpdatePublicKeyFile;
};

TEST_F(Signature, OnlyTheMakersSignatureOverTheseBytesVerifies) {
    std::string altered = content_;
    // Replacing that trailing NUL with '1' gives data of the same length that differs in one byte.
    altered.back() = '1';
    const std::string good = Sign(maker_.get(), content_);
    const struct {
        const char* what;
        std::string signature;
        SignatureResult result;
    } cases[] = {
        {"maker", good, SignatureResult::kValid},
        {"other bytes", Sign(maker_.get(), altered), SignatureResult::kBadSignature},
        {"other key", Sign(stranger_.get(), content_), SignatureResult::kBadSignature},
        {"cut", good.substr(0, 63), SignatureResult::kBadSignature},
        {"empty", "", SignatureResult::kBadSignature},
    };
    for (const auto& c : cases) {
        WriteBytes(sig_, c.signature);
        EXPECT_EQ(VerifyFileSignature(file_, sig_, key_), c.result) << c.what;
        EXPECT_EQ(VerifySignature(content_, sig_, key_), c.result) << c.what;
    }
    WriteBytes(sig_, good);
    EXPECT_EQ(VerifySignature(altered, sig_, key_), SignatureResult::kBadSignature);
}

TEST_F(Signature, MissingFilesAndUnusableKeysAreToldApart) {
    WriteBytes(sig_, Sign(maker_.get(), content_));
    // A missing data or signature file is kUnreadableFile; only a missing or unparsable key is
    // kUnreadableKey.
    EXPECT_EQ(VerifyFileSignature("/nonexistent", "/nonexistent.sig", "/nonexistent.pem"),
              SignatureResult::kUnreadableFile);
    EXPECT_EQ(VerifyFileSignature(file_ + "_bak", sig_, key_), SignatureResult::kUnreadableFile);
    EXPECT_EQ(VerifyFileSignature(file_, sig_ + "x", key_), SignatureResult::kUnreadableFile);
    EXPECT_EQ(VerifyFileSignature(file_, sig_, key_ + "x"), SignatureResult::kUnreadableKey);
    // PEM framing around a body that holds no usable key.
    WriteBytes(key_, "-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n");
    EXPECT_EQ(VerifyFileSignature(file_, sig_, key_), SignatureResult::kUnreadableKey);
    // A valid key of another kind is refused rather than tried.
    WritePublicKey(ec_.get(), key_);
    EXPECT_EQ(VerifyFileSignature(file_, sig_, key_), SignatureResult::kUnreadableKey);
}

}  // namespace
}  // namespace kestrel
