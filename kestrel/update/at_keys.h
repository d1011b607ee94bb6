#pragma once
// The values the update client and its server share: the AES-128 key, the fixed initialisation
// vector and the eight offsets that disguise the start of a compressed stream.
#include <array>
#include <cstdint>
#include <string_view>

namespace kestrel {

struct ATKeys {
    std::array<uint8_t, 16> key{};
    std::array<uint8_t, 16> iv{};
    std::array<uint8_t, 8> disguise{};
};

enum ATKeysResult : int {
    kATKeysOk = 0,
    kATKeyNot16Bytes = -1,
    kATIvNotHex = -2,     // not exactly 32 hex digits
    kATDisguiseBad = -3,  // not eight comma-separated numbers 0..255
};

// From the texts of the settings (the key as its 16 bytes, the vector as hex, the offsets as
// "a,b,...,h"). `out` is complete only on kATKeysOk.
int MakeATKeys(std::string_view key, std::string_view iv_hex, std::string_view disguise,
               ATKeys& out);

}  // namespace kestrel
