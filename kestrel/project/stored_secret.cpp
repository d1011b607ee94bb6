#include "kestrel/project/stored_secret.h"

namespace kestrel {

bool ProtectStoredSecret(std::string& value, platform::KeyCreation creation) {
    if (value.empty() || platform::IsProtectedSecret(value)) return true;
    std::string stored;
    if (platform::ProtectSecret(value, stored, creation) != platform::kSecretOk) return false;
    value = std::move(stored);
    return true;
}

}  // namespace kestrel
