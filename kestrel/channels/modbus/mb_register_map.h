#pragma once
// The register map of a Modbus channel: one ModbusUnit per served unit id, each with up to four
// areas (function codes 1 to 4) of tag references sorted by address, and the bit registers that
// compose encoding-0 tags into one register. Values are read live from the run tags.
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "kestrel/tagdb/tag_value.h"

namespace kestrel {

class CDb;
class CDbTag;

constexpr int kAreaCoils = 1;
constexpr int kAreaInputs = 2;
constexpr int kAreaHolding = 3;
constexpr int kAreaInputRegisters = 4;

// One tag of an area. The mapping is copied beside the reference so that scanning an area for
// a request does not touch every tag.
struct AreaEntry {
    uint16_t address = 0;
    uint16_t encoding = 0;
    uint16_t count = 0;  // bit offset (encoding 0) or register count (20 to 22)
    CDbTag* tag = nullptr;
};

struct RegisterArea {
    int function = 0;
    std::vector<AreaEntry> tags;  // by address, ties in run-database order (after Finish)
};

struct BitRegister {
    uint16_t address = 0;
    std::vector<AreaEntry> tags;  // the encoding-0 tags at this address, in area order
    uint16_t value = 0;           // last composed value
};

struct ModbusUnit {
    uint8_t unit_id = 0;
    std::array<std::unique_ptr<RegisterArea>, 4> areas;  // function code - 1
    std::vector<BitRegister> holding_bits;
    std::vector<BitRegister> input_bits;

    RegisterArea* area(int function) const {
        return function >= 1 && function <= 4 ? areas[static_cast<size_t>(function - 1)].get()
                                              : nullptr;
    }
    // The Start step: sort the areas, build the bit registers.
    void Finish();
};

class ModbusUnitMap {
  public:
    // The Bind step: every mapped run tag with a unit id 1..255 joins the area of its function
    // code in its unit, in flat-table order.
    void Bind(const CDb& db);
    void Finish();
    void Clear();
    ModbusUnit* Find(uint8_t unit_id) const { return units_[unit_id].get(); }
    size_t size() const;

  private:
    std::array<std::unique_ptr<ModbusUnit>, 256> units_;
};

// Answer data of function codes 1 and 2: ceil(quantity / 8) bytes. No area reads as zeros.
void ReadBits(const ModbusUnit& unit, int function, uint16_t start, int quantity, uint8_t* out);
// Answer data of function codes 3 and 4: quantity * 2 bytes. No area reads as zeros.
void ReadRegisters(ModbusUnit& unit, int function, uint16_t start, int quantity, uint8_t* out);
// The first tag of the area at that address, bit tags included; null without area or tag.
CDbTag* FindAreaTag(const RegisterArea* area, int address);
// The value a write of register data gives for this tag (see DecodeRegisters in mb_encoding.h).
int DecodeRegisters(const CDbTag& tag, const uint8_t* data, int offset, int length, Value& out);
// "db.%s.%s.%s" with device, group and tag name.
std::string TagFullName(const CDbTag& tag);

}  // namespace kestrel
