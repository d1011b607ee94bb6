#pragma once
// Hand-over to the updater at start-up: a downloaded updater waits in <home>/update.
#include <string>

namespace kestrel {

// File names in <home>/update and the public key beside the program.
inline constexpr const char* kUpdaterFile = "kestrelup";
inline constexpr const char* kUpdaterBackupFile = "kestrelup_bak";
inline constexpr const char* kSignatureSuffix = ".sig";
inline constexpr const char* kUpdatePublicKeyFile = "kestrel_update_pub.pem";

// 0 when the file's detached Ed25519 signature verifies against the PEM public key; negative
// otherwise (-1 unreadable file or signature, -2 unreadable key, -3 bad signature).
int VerifyFileSignature(const std::string& file, const std::string& signature_file,
                        const std::string& public_key_pem);

// If <home>/update/kestrelup exists: copies it (and its signature) to kestrelup_bak, deletes the
// original, and when the backup's signature verifies starts it detached. Returns 0 when the
// updater was started (the gateway must end), negative otherwise (the gateway starts normally).
int RunUpdateHandOff(const std::string& home);

}  // namespace kestrel
