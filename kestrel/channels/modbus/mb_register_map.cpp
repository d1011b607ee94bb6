/*
 * Builds and serves a channel's register map. Bind adds each mapped run tag to the area of its
 * unit and function, in table order. Finish must follow before any read, because the binary
 * searches here assume areas sorted by address. Finish also gathers encoding-0 tags into bit
 * registers. ReadBits packs coil and input values into bytes. ReadRegisters encodes every non-bit
 * tag, then writes each composed bit register over its address. Clear drops every unit, so a fresh
 * Bind starts from empty.
 */
#include "kestrel/channels/modbus/mb_register_map.h"

#include <algorithm>
#include <cstring>

#include "common/format.h"
#include "kestrel/channels/modbus/mb_encoding.h"
#include "kestrel/tagdb/run_model.h"

namespace kestrel {

namespace {

constexpr uint16_t kBitsPerRegister = 16;

// First entry whose address is at least `address`.
template <typename Entries>
auto LowerBound(Entries& entries, int address) {
    // Only correct after Finish has sorted the entries by address.
    return std::lower_bound(entries.begin(), entries.end(), address,
                            [](const auto& e, int a) { return e.address < a; });
}

// Entries arrive in address order, so all tags of one register are grouped by comparing only with
// the last register.
void AddToBitRegister(std::vector<BitRegister>& list, const AreaEntry& entry) {
    // The area is sorted, so the register of this address is either the last one or new.
    if (list.empty() || list.back().address != entry.address) {
        list.emplace_back();
        list.back().address = entry.address;
    }
    list.back().tags.push_back(entry);
}

}  // namespace

void ModbusUnit::Finish() {
    holding_bits.clear();
    input_bits.clear();
    for (auto& area : areas) {
        if (!area) continue;
        // The stable sort keeps tags at the same address in Bind order, so FindAreaTag returns the
        // earliest bound one.
        std::stable_sort(
            area->tags.begin(), area->tags.end(),
            [](const AreaEntry& a, const AreaEntry& b) { return a.address < b.address; });
        if (area->function != kAreaHolding && area->function != kAreaInputRegisters) continue;
        auto& list = area->function == kAreaHolding ? holding_bits : input_bits;
        for (const AreaEntry& entry : area->tags) {
            // Bit offsets of 16 or more get no bit register. ReadRegisters also skips them as bit
            // tags, so they add nothing to a read.
            if (entry.encoding == kEncBit && entry.count < kBitsPerRegister)
                AddToBitRegister(list, entry);
        }
    }
}

void ModbusUnitMap::Bind(const CDb& db) {
    const auto count = static_cast<int32_t>(db.TagCount());
    for (int32_t i = 0; i < count; ++i) {
        CDbTag* tag = db.TagAt(i);
        if (tag == nullptr || (tag->flags & kTagModbusMapped) == 0) continue;
        const ModbusMapping& m = tag->modbus;
        if (m.unit < 1 || m.unit > 255 || m.function < 1 || m.function > 4) continue;
        // Indexed directly by unit id. Slot 0 stays empty because unit 0 is rejected above.
        auto& unit = units_[m.unit];
        if (!unit) {
            unit = std::make_unique<ModbusUnit>();
            unit->unit_id = static_cast<uint8_t>(m.unit);
        }
        // Function codes 1..4 map to slots 0..3.
        auto& area = unit->areas[m.function - 1u];
        if (!area) {
            area = std::make_unique<RegisterArea>();
            area->function = m.function;
        }
        area->tags.push_back(AreaEntry{m.address, m.format, m.bit_offset, tag});
    }
}

void ModbusUnitMap::Finish() {
    for (auto& unit : units_)
        if (unit) unit->Finish();
}

void ModbusUnitMap::Clear() {
    for (auto& unit : units_) unit.reset();
}

size_t ModbusUnitMap::size() const {
    return static_cast<size_t>(
        std::count_if(units_.begin(), units_.end(), [](const auto& u) { return u != nullptr; }));
}

void ReadBits(const ModbusUnit& unit, int function, uint16_t start, int quantity, uint8_t* out) {
    // Cleared first so addresses with no tag read as 0. For example, quantity 10 clears 2 bytes.
    std::memset(out, 0, static_cast<size_t>((quantity + 7) / 8));
    const RegisterArea* area = unit.area(function);
    if (area == nullptr) return;
    // Computed as int so it cannot wrap. For example, start 65530 with quantity 10 gives 65540.
    const int end = start + quantity;
    for (auto it = LowerBound(area->tags, start); it != area->tags.end() && it->address < end;
         ++it) {
        if (TagBit(it->tag->value) == 0) continue;
        const int i = it->address - start;
        // Bits are packed least significant first: an address of start + 9 sets bit 1 of out[1].
        // Several tags at one address are ORed together.
        out[i / 8] = static_cast<uint8_t>(out[i / 8] | (1u << (i % 8)));
    }
}

void ReadRegisters(ModbusUnit& unit, int function, uint16_t start, int quantity, uint8_t* out) {
    std::memset(out, 0, static_cast<size_t>(quantity) * 2);
    const RegisterArea* area = unit.area(function);
    if (area == nullptr) return;
    const int end = start + quantity;
    for (auto it = LowerBound(area->tags, start); it != area->tags.end() && it->address < end;
         ++it) {
        if (it->encoding == kEncBit) continue;
        const int i = it->address - start;
        // Passes the registers left in the request, so a two-register tag at the last requested
        // address writes only its first register.
        EncodeRegisters(it->encoding, it->count, it->tag->value, out + 2 * i, quantity - i);
    }
    // Bit registers overwrite whatever the tags above put at their address.
    auto& bits = function == kAreaHolding ? unit.holding_bits : unit.input_bits;
    for (auto it = LowerBound(bits, start); it != bits.end() && it->address < end; ++it) {
        uint16_t composed = 0;
        for (const AreaEntry& entry : it->tags) {
            if (TagBit(entry.tag->value) != 0)
                composed = static_cast<uint16_t>(composed | (1u << entry.count));
        }
        it->value = composed;
        const int i = it->address - start;
        // High byte first, as Modbus registers are sent.
        out[2 * i] = static_cast<uint8_t>(composed >> 8);
        out[2 * i + 1] = static_cast<uint8_t>(composed);
    }
}

CDbTag* FindAreaTag(const RegisterArea* area, int address) {
    if (area == nullptr) return nullptr;
    auto it = LowerBound(area->tags, address);
    // Matches the exact start address only, so a multi-register tag is not found through its later
    // registers.
    return it != area->tags.end() && it->address == address ? it->tag : nullptr;
}

int DecodeRegisters(const CDbTag& tag, const uint8_t* data, int offset, int length, Value& out) {
    return DecodeRegisters(tag.modbus.format, tag.modbus.bit_offset, data, offset, length, out);
}

std::string TagFullName(const CDbTag& tag) {
    const CDbGroup* group = tag.group();
    // A missing group or owner leaves its name empty, giving for example "db...T".
    const IBaseDevice* device = group != nullptr ? group->owner : nullptr;
    return FormatText("db.%s.%s.%s", device != nullptr ? device->name.c_str() : "",
                      group != nullptr ? group->name.c_str() : "", tag.name.c_str());
}

}  // namespace kestrel
