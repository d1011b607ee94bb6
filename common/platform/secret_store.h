#pragma once
// Secrets at rest (device passwords in project files): AES-256-GCM under a per-machine key file
// that is created on first use with mode 0600. The key file is $KESTREL_SECRET_KEY when set,
// else $XDG_CONFIG_HOME/kestrel/secret.key, else $HOME/.config/kestrel/secret.key.
// Stored form: "ENC1:" + base64(12-byte IV | ciphertext | 16-byte tag), pure ASCII, so it sits
// in any text file. A value without the prefix is a plain value from an older file.
#include <string>
#include <string_view>

namespace kestrel::platform {

inline constexpr std::string_view kSecretPrefix = "ENC1:";

enum SecretResult : int {
    kSecretOk = 0,
    kSecretNoKey = -1,        // the key file cannot be read or created
    kSecretMalformed = -2,    // prefix present but the rest is not a stored secret
    kSecretRejected = -3,     // authentication failed: another machine's key or altered text
    kSecretCipherError = -4,  // the cipher library failed
};

// Path of the key file as chosen from the environment; empty when no place is known.
std::string SecretKeyPath();

// Whether protecting may create the key file. Reading a file must not: a plain value read at
// load is protected then only when the key exists already, else at the next save.
enum class KeyCreation { kAllowed, kNever };

// Empty plain text gives an empty stored text. With KeyCreation::kNever a missing key file
// gives kSecretNoKey.
int ProtectSecret(std::string_view plain, std::string& stored,
                  KeyCreation creation = KeyCreation::kAllowed);
// Same, returning the stored form; empty when it could not be protected.
std::string ProtectSecret(std::string_view plain);

bool IsProtectedSecret(std::string_view stored);

// kSecretOk with the plain text (a value without the prefix is returned as it is), else one of
// the negative results above and `plain` empty.
int UnprotectSecret(std::string_view stored, std::string& plain);

}  // namespace kestrel::platform
