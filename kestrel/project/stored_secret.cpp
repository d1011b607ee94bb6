/*
 * Turns a plain secret into its protected form in place. CSecretForSave does this for a save,
 * blanks the value when protection fails, and restores the plain text on destruction.
 */
#include "kestrel/project/stored_secret.h"

namespace kestrel {

bool ProtectStoredSecret(std::string& value, platform::KeyCreation creation) {
    // An empty or already protected value counts as success and is left as it is.
    if (value.empty() || platform::IsProtectedSecret(value)) return true;
    std::string stored;
    if (platform::ProtectSecret(value, stored, creation) != platform::kSecretOk) return false;
    value = std::move(stored);
    return true;
}

CSecretForSave::CSecretForSave(std::string& value) : value_(value) {
    if (ProtectStoredSecret(value_, platform::KeyCreation::kAllowed)) return;
    plain_ = std::move(value_);
    value_.clear();
    blanked_ = true;
}

CSecretForSave::~CSecretForSave() {
    if (blanked_) value_ = std::move(plain_);
}

}  // namespace kestrel
