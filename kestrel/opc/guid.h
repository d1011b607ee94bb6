#pragma once
// GUID with the two text forms the gateway reads and writes: "{XXXXXXXX-XXXX-...}" (registry
// form) and the same without braces.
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

using IID = GUID;
using CLSID = GUID;
using CATID = GUID;

constexpr GUID GUID_NULL{};

// Upper-case hexadecimal, "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X", braced or not.
std::string GuidToString(const GUID& g, bool braces = true);
// Reads either form (hex digits of any case, surrounding blanks ignored); nullopt when malformed.
std::optional<GUID> GuidFromString(std::string_view text);
std::optional<GUID> GuidFromString(std::u16string_view text);

struct GuidHash {
    size_t operator()(const GUID& g) const;
};

}  // namespace kestrel
