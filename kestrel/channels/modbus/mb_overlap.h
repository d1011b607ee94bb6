#pragma once
// Where mapped tags sit in the register map, for the editor: which tags share a coil, a register
// or a register bit with another (the map then serves one of them and the other is silently
// lost to a reader), and the next free addresses for new tags. Pure functions over the tags'
// mapping fields; the point-table view and the tag selection window show and use them.
#include <cstddef>
#include <cstdint>
#include <unordered_set>
#include <vector>

namespace kestrel {

class IBaseTag;
struct ModbusMapping;

// A tag's place in its unit's data area, counted in sixteenths of a register so that a bit tag
// (encoding 0, bit offset below 16, function 3 or 4) covers one sixteenth and any other tag whole
// registers. A coil or discrete input counts as one register. A bit tag with a bit offset of 16
// or more is never read but still found by a write, so it covers its register whole.
struct ModbusSpan {
    uint16_t unit = 0;
    uint16_t function = 0;
    uint32_t first = 0;  // register * 16 + bit
    uint32_t end = 0;    // one past the last sixteenth, at most 65536 * 16
};

// False when the mapping is not served: function outside 1..4 or unit outside 1..255.
bool ModbusSpanOf(const ModbusMapping& mapping, ModbusSpan& span);

// The tags of `tags` that share a coil, a register or a register bit with another tag of `tags`
// under the same unit and function. Bit tags of one register share only when the bit is the same.
std::unordered_set<const IBaseTag*> OverlappingTags(const std::vector<const IBaseTag*>& tags);

// Puts each of `fresh` on the lowest addresses of `unit` and `function` that no tag of `taken`
// (fresh tags left out) and no tag placed before it occupies, with room for its encoding's
// registers. Returns how many were placed; when the area is full the rest keep their mapping.
size_t PlaceOnFreeAddresses(const std::vector<const IBaseTag*>& taken,
                            const std::vector<IBaseTag*>& fresh, uint16_t unit, uint16_t function);

}  // namespace kestrel
