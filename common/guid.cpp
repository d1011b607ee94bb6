/*
 * Converts GUIDs to and from the 36-character dashed hex text, with or without braces, makes
 * random version 4 GUIDs and hashes them. Parsing trims blanks, unwraps one pair of braces, checks
 * the four dashes, then reads every field at a fixed offset through ReadHex; the UTF-16 overload
 * narrows ASCII text and reuses that parser.
 */
#include "common/guid.h"

#include <cstdio>
#include <random>

namespace kestrel {

std::string GuidToString(const GUID& g, bool braces) {
    char buf[40];
    // Forty bytes hold the 36 characters and the NUL; braces are added to the string, not the
    // buffer.
    std::snprintf(buf, sizeof buf, "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X", g.Data1,
                  g.Data2, g.Data3, g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4],
                  g.Data4[5], g.Data4[6], g.Data4[7]);
    return braces ? "{" + std::string(buf) + "}" : std::string(buf);
}

namespace {

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Reads `digits` hex digits at `pos`; false when one is missing or not hexadecimal.
bool ReadHex(std::string_view s, size_t pos, int digits, uint64_t& out) {
    // Checked before any read, so a short string fails instead of indexing past its end.
    if (pos + static_cast<size_t>(digits) > s.size()) return false;
    out = 0;
    for (int i = 0; i < digits; ++i) {
        const int d = HexDigit(s[pos + static_cast<size_t>(i)]);
        if (d < 0) return false;
        out = out * 16 + static_cast<uint64_t>(d);
    }
    return true;
}

std::string_view Trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

}  // namespace

std::optional<GUID> GuidFromString(std::string_view text) {
    std::string_view s = Trim(text);
    // Only a 38-character text with both braces is unwrapped; "{" plus 36 characters without "}"
    // then fails the size test.
    if (s.size() == 38 && s.front() == '{' && s.back() == '}') s = s.substr(1, 36);
    if (s.size() != 36 || s[8] != '-' || s[13] != '-' || s[18] != '-' || s[23] != '-')
        return std::nullopt;
    GUID g;
    uint64_t v = 0;
    if (!ReadHex(s, 0, 8, v)) return std::nullopt;
    g.Data1 = static_cast<uint32_t>(v);
    if (!ReadHex(s, 9, 4, v)) return std::nullopt;
    g.Data2 = static_cast<uint16_t>(v);
    if (!ReadHex(s, 14, 4, v)) return std::nullopt;
    g.Data3 = static_cast<uint16_t>(v);
    // Offsets of the eight Data4 bytes: two right after the dash at 18, six after the dash at 23.
    static constexpr size_t kByteAt[8] = {19, 21, 24, 26, 28, 30, 32, 34};
    for (int i = 0; i < 8; ++i) {
        if (!ReadHex(s, kByteAt[i], 2, v)) return std::nullopt;
        g.Data4[i] = static_cast<uint8_t>(v);
    }
    return g;
}

std::optional<GUID> GuidFromString(std::u16string_view text) {
    std::string narrow;
    narrow.reserve(text.size());
    for (char16_t c : text) {
        if (c > 0x7F) return std::nullopt;  // a GUID is plain ASCII
        narrow.push_back(static_cast<char>(c));
    }
    return GuidFromString(std::string_view(narrow));
}

GUID NewGuid() {
    std::random_device rd;
    uint8_t b[16];
    // Each 32-bit draw fills four bytes, lowest byte first; four draws give all 16.
    for (int i = 0; i < 16; i += 4) {
        const uint32_t r = rd();
        for (int k = 0; k < 4; ++k) b[i + k] = static_cast<uint8_t>(r >> (8 * k));
    }
    b[6] = static_cast<uint8_t>((b[6] & 0x0F) | 0x40);  // version 4: random
    b[8] = static_cast<uint8_t>((b[8] & 0x3F) | 0x80);  // the standard variant
    GUID g;
    // Bytes assemble big-endian, so b[6] is the high byte of Data3 and its version nibble shows as
    // '4' at character 14 of the text.
    g.Data1 = uint32_t{b[0]} << 24 | uint32_t{b[1]} << 16 | uint32_t{b[2]} << 8 | b[3];
    g.Data2 = static_cast<uint16_t>(b[4] << 8 | b[5]);
    g.Data3 = static_cast<uint16_t>(b[6] << 8 | b[7]);
    for (int i = 0; i < 8; ++i) g.Data4[i] = b[8 + i];
    return g;
}

std::string NewGuidText() {
    return GuidToString(NewGuid(), false);
}

size_t GuidHash::operator()(const GUID& g) const {
    // Data1 fills the low 32 bits, Data2 bits 32 to 47 and Data3 bits 48 to 63; each Data4 byte is
    // then mixed in by a multiply and an xor.
    uint64_t h = g.Data1 ^ (uint64_t{g.Data2} << 32) ^ (uint64_t{g.Data3} << 48);
    for (uint8_t b : g.Data4) h = h * 1099511628211ULL ^ b;
    return std::hash<uint64_t>{}(h);
}

}  // namespace kestrel
