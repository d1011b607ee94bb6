#pragma once
// AES-128 in CBC mode with PKCS#7 padding (1 to 16 bytes, each holding the pad length) under the
// shared key and fixed initialisation vector, through OpenSSL's EVP interface.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "kestrel/update/at_keys.h"

namespace kestrel {

// `out` receives n rounded up to the next whole block (a whole block of padding when n already
// is one). False when the cipher library fails.
bool ATEncrypt(const ATKeys& keys, const uint8_t* in, size_t n, std::vector<uint8_t>& out);
// False when n is not a whole number of blocks, the padding is not valid PKCS#7 or the library
// fails; `out` is then empty.
bool ATDecrypt(const ATKeys& keys, const uint8_t* in, size_t n, std::vector<uint8_t>& out);

}  // namespace kestrel
