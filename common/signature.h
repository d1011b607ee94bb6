#pragma once
// Code-signature check: a program or file that came over the network is used only when its
// detached Ed25519 signature ("<file>.sig", the 64 raw signature bytes) verifies against the
// maker's public key, a PEM file.
#include <string>
#include <string_view>

namespace kestrel {

inline constexpr const char* kSignatureSuffix = ".sig";
// The maker's public key, a PEM file in the gateway's home.
inline constexpr const char* kUpdatePublicKeyFile = "kestrel_update_pub.pem";

enum class SignatureResult : int {
    kValid = 0,
    kUnreadableFile = -1,  // the signed file or its signature file cannot be read
    kUnreadableKey = -2,   // the key file cannot be read or holds no Ed25519 public key
    kBadSignature = -3,    // the signature was not made over these bytes with this key
};

// Checks `bytes` against the signature in `signature_file`.
SignatureResult VerifySignature(std::string_view bytes, const std::string& signature_file,
                                const std::string& public_key_pem);
// Checks the bytes of `file`.
SignatureResult VerifyFileSignature(const std::string& file, const std::string& signature_file,
                                    const std::string& public_key_pem);

}  // namespace kestrel
