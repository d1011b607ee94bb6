#pragma once
// Secrets in settings files (device passwords, the update client's password) are kept in their
// stored form; a plain value from a hand-written or older file is protected in memory at load
// when the machine key exists, and at the next save in any case.
#include <string>

#include "common/platform/secret_store.h"

namespace kestrel {

// Replaces a plain `value` by its protected form. False when it stays plain.
bool ProtectStoredSecret(std::string& value, platform::KeyCreation creation);

// Held for the time a file is encoded and written: the secret goes in its stored form (the key
// file is created when missing), and when it cannot be protected the file gets none at all,
// never the plain text; the value in memory is given back when the object goes.
class CSecretForSave {
  public:
    explicit CSecretForSave(std::string& value);
    ~CSecretForSave();
    CSecretForSave(const CSecretForSave&) = delete;
    CSecretForSave& operator=(const CSecretForSave&) = delete;

    // False when the secret could not be protected and is left out of the file.
    bool stored() const { return !blanked_; }

  private:
    std::string& value_;
    std::string plain_;
    bool blanked_ = false;
};

}  // namespace kestrel
