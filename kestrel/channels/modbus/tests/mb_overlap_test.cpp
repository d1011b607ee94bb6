// Overlapping Modbus addresses and the next free addresses, as the editor shows and assigns them.
#include "kestrel/channels/modbus/mb_overlap.h"

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "kestrel/tagdb/edit_model.h"

namespace kestrel {
namespace {

struct Tags {
    IBaseTag& Add(const std::string& name, uint16_t function, uint16_t address, uint16_t format = 1,
                  uint16_t bit_offset = 0, uint16_t unit = 1) {
        all.push_back(std::make_unique<CRSTag>());
        IBaseTag& t = *all.back();
        t.name = name;
        t.modbus = {function, address, format, bit_offset, unit, 0};
        return t;
    }
    std::vector<const IBaseTag*> View() const {
        std::vector<const IBaseTag*> v;
        for (const auto& t : all) v.push_back(t.get());
        return v;
    }
    std::set<std::string> Overlapping() const {
        std::set<std::string> names;
        for (const IBaseTag* t : OverlappingTags(View())) names.insert(t->name);
        return names;
    }
    std::vector<std::unique_ptr<IBaseTag>> all;
};

TEST(ModbusOverlap, TagsSharingARegisterCoilOrBitAreFound) {
    Tags t;
    // Holding registers of unit 1: a float at 10..11 and a short at 11 share register 11; a
    // double at 20..23 covers the short at 23; 30 and 31 are neighbours, not overlapping.
    t.Add("float10", 3, 10, 13);
    t.Add("short11", 3, 11, 1);
    t.Add("double20", 3, 20, 17);
    t.Add("short23", 3, 23, 2);
    t.Add("short30", 3, 30, 1);
    t.Add("short31", 3, 31, 4);
    // A text of 3 registers at 40 reaches 42; a zero count still claims its address.
    t.Add("text40", 3, 40, 20, 3);
    t.Add("short42", 3, 42, 1);
    t.Add("text50", 3, 50, 22, 0);
    t.Add("short50", 3, 50, 1);
    // Bits of register 60: offsets 0 and 3 live side by side, two on bit 5 collide; a bit in
    // register 70 collides with the 32-bit number covering it.
    t.Add("bit60_0", 3, 60, 0, 0);
    t.Add("bit60_3", 3, 60, 0, 3);
    t.Add("bit60_5a", 3, 60, 0, 5);
    t.Add("bit60_5b", 3, 60, 0, 5);
    t.Add("long69", 3, 69, 5);
    t.Add("bit70_1", 3, 70, 0, 1);
    // The same address in another area or unit, or in no served place at all, is no overlap.
    t.Add("input10", 4, 10, 1);
    t.Add("unit2_10", 3, 10, 1, 0, 2);
    t.Add("unit0_10", 3, 10, 1, 0, 0);
    t.Add("func0_10", 0, 10, 1);
    // Coils take one address whatever the encoding says.
    t.Add("coil5", 1, 5, 17);
    t.Add("coil6", 1, 6, 1);
    t.Add("coil7a", 1, 7, 1);
    t.Add("coil7b", 1, 7, 1);
    // The last register of the space: a 4-register number there is cut at the end, and its
    // neighbour below is still apart.
    t.Add("double65535", 3, 65535, 17);
    t.Add("short65534", 3, 65534, 1);
    EXPECT_EQ(t.Overlapping(),
              (std::set<std::string>{"float10", "short11", "double20", "short23", "text40",
                                     "short42", "text50", "short50", "bit60_5a", "bit60_5b",
                                     "long69", "bit70_1", "coil7a", "coil7b"}));
}

TEST(ModbusOverlap, EveryTagOfAChainIsFoundOnce) {
    Tags t;
    t.Add("a", 3, 0, 17);  // 0..3
    t.Add("b", 3, 1, 1);
    t.Add("c", 3, 3, 13);  // 3..4
    t.Add("d", 3, 4, 1);
    t.Add("e", 3, 5, 1);
    EXPECT_EQ(t.Overlapping(), (std::set<std::string>{"a", "b", "c", "d"}));
    EXPECT_EQ(OverlappingTags(t.View()).size(), 4u);
}

TEST(ModbusOverlap, NewTagsGoOnTheLowestFreeAddressesOfTheirArea) {
    Tags t;
    t.Add("float0", 3, 0, 13);    // 0..1
    t.Add("bit3", 3, 3, 0, 4);    // register 3 holds bits: no whole tag goes there
    t.Add("text5", 3, 5, 20, 2);  // 5..6
    t.Add("elsewhere", 4, 2, 1);  // another area does not count
    t.Add("unit2", 3, 2, 1, 0, 2);
    IBaseTag& a = t.Add("a", 3, 0, 1);   // fresh tags keep their encoding
    IBaseTag& b = t.Add("b", 3, 0, 13);  // two registers: 2 is free, 3 is not
    IBaseTag& c = t.Add("c", 3, 0, 1);
    IBaseTag& d = t.Add("d", 3, 0, 17, 0, 9);  // the unit becomes the area's
    const std::vector<IBaseTag*> fresh{&a, &b, &c, &d};
    EXPECT_EQ(PlaceOnFreeAddresses(t.View(), fresh, 1, 3), 4u);
    EXPECT_EQ(a.modbus.address, 2);
    EXPECT_EQ(b.modbus.address, 7);
    EXPECT_EQ(c.modbus.address, 9);
    EXPECT_EQ(d.modbus.address, 10);
    EXPECT_EQ(d.modbus.unit, 1);
    EXPECT_EQ(d.modbus.format, 17);
    EXPECT_TRUE(t.Overlapping() == std::set<std::string>{});

    // Coils; and a full area leaves the rest where they were.
    Tags full;
    full.Add("low", 1, 0, 1);
    full.Add("top", 3, 65533, 1);
    IBaseTag& e = full.Add("e", 3, 0, 1);
    IBaseTag& f = full.Add("f", 3, 0, 13);
    IBaseTag& g = full.Add("g", 3, 0, 13);
    EXPECT_EQ(PlaceOnFreeAddresses(full.View(), {&e}, 1, 1), 1u);
    EXPECT_EQ(e.modbus.function, 1);
    EXPECT_EQ(e.modbus.address, 1);
    e.modbus = {3, 65534, 1, 0, 1, 0};
    std::vector<const IBaseTag*> taken = full.View();
    // With every register below 65534 taken, the float fits nowhere: it keeps its mapping.
    Tags filler;
    filler.Add("fill", 3, 0, 21, 65533);  // a block over 0..65532
    taken.push_back(filler.all.back().get());
    EXPECT_EQ(PlaceOnFreeAddresses(taken, {&f, &g}, 1, 3), 0u);
    EXPECT_EQ(f.modbus.address, 0);
    EXPECT_EQ(g.modbus.address, 0);
}

}  // namespace
}  // namespace kestrel
