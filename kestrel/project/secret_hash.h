#pragma once
// Salted PBKDF2-HMAC-SHA256 hashes of secrets kept in settings (OPC UA user passwords, HTTP
// bearer tokens): the secret itself is never stored.
#include <string>

namespace kestrel {

// "pbkdf2-sha256$<iterations>$<salt hex>$<hash hex>" with a fresh 16-byte salt; empty when
// the random source fails.
std::string HashSecret(const std::string& secret);
// True when `secret` matches `hash` (HashSecret's form); compared in constant time.
bool VerifySecret(const std::string& secret, const std::string& hash);

}  // namespace kestrel
