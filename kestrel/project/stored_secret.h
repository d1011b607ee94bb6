#pragma once
// Secrets in settings files (device passwords, the update client's password) are kept in their
// stored form; a plain value from a hand-written or older file is protected in memory at load
// when the machine key exists, and at the next save in any case.
#include <string>

#include "common/platform/secret_store.h"

namespace kestrel {

// Replaces a plain `value` by its protected form. False when it stays plain.
bool ProtectStoredSecret(std::string& value, platform::KeyCreation creation);

}  // namespace kestrel
