/*
 * Builds the shared link keys from setting texts. The key is taken byte for byte, the vector from
 * hex digits and the disguise offsets from a comma-separated list, checked in that order, and the
 * first failure is returned.
 */
#include "kestrel/update/at_keys.h"

#include <cstdint>

#include "kestrel/tagdb/number_text.h"

namespace kestrel {

namespace {

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string_view Trim(std::string_view s) {
    while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
    while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
    return s;
}

// Exactly eight items: a ninth or a missing one is a typing error, not another table.
bool ParseDisguise(std::string_view text, std::array<uint8_t, 8>& out) {
    size_t count = 0;
    for (;;) {
        const size_t comma = text.find(',');
        const std::string_view item = Trim(text.substr(0, comma));
        uint64_t v = 0;
        // The count test comes before the parse, so a ninth item is refused before it could be
        // written past the array.
        if (count == out.size() || !StrictDecimal(item, 255, v)) return false;
        out[count++] = static_cast<uint8_t>(v);
        if (comma == std::string_view::npos) break;
        text.remove_prefix(comma + 1);
    }
    return count == out.size();
}

}  // namespace

int MakeATKeys(std::string_view key, std::string_view iv_hex, std::string_view disguise,
               ATKeys& out) {
    // On a failure, `out` may already hold the fields parsed before it.
    if (key.size() != out.key.size()) return kATKeyNot16Bytes;
    for (size_t i = 0; i < key.size(); ++i) out.key[i] = static_cast<uint8_t>(key[i]);
    if (iv_hex.size() != 2 * out.iv.size()) return kATIvNotHex;
    for (size_t i = 0; i < out.iv.size(); ++i) {
        const int hi = HexDigit(iv_hex[2 * i]);
        const int lo = HexDigit(iv_hex[2 * i + 1]);
        if (hi < 0 || lo < 0) return kATIvNotHex;
        // Two hex digits per byte, high digit first: "0a" or "0A" gives 10.
        out.iv[i] = static_cast<uint8_t>(hi * 16 + lo);
    }
    if (!ParseDisguise(disguise, out.disguise)) return kATDisguiseBad;
    return kATKeysOk;
}

}  // namespace kestrel
