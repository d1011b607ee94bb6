#pragma once
// GUID with the two text forms the programs read and write: "{XXXXXXXX-XXXX-...}" (registry
// form) and the same without braces (device guids in the project files).
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace kestrel {

struct GUID {
    uint32_t Data1 = 0;
    uint16_t Data2 = 0;
    uint16_t Data3 = 0;
    uint8_t Data4[8] = {};
    friend constexpr bool operator==(const GUID&, const GUID&) = default;
    friend constexpr auto operator<=>(const GUID&, const GUID&) = default;
};

constexpr GUID GUID_NULL{};

// Upper-case hexadecimal, "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X", braced or not.
std::string GuidToString(const GUID& g, bool braces = true);
// Reads either form (hex digits of any case, surrounding blanks ignored); nullopt when malformed.
std::optional<GUID> GuidFromString(std::string_view text);
std::optional<GUID> GuidFromString(std::u16string_view text);

// A new random (version 4) GUID.
GUID NewGuid();
// The same as 36 upper-case hex characters with dashes, without braces.
std::string NewGuidText();

struct GuidHash {
    size_t operator()(const GUID& g) const;
};

}  // namespace kestrel
