/*
 * Tests configuration loading. The demo plant file is read from the directory in KESTREL_TEST_DATA
 * and checked for its items' types, shapes, rights, access paths and alarm settings. An inline
 * flat-namespace document is checked for explicit item ids. A set of malformed documents must each
 * be refused with a non-empty error text.
 */
#include "opcsim/sim_config.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace opcsim {
namespace {

using namespace kestrel;

// Linear search by item id, giving null when the id is absent.
const SimItemDef* Find(const SimConfig& c, const std::string& id) {
    for (const auto& i : c.items) {
        if (i.itemId == id) return &i;
    }
    return nullptr;
}

TEST(SimConfig, DemoPlantHasTheDocumentedItems) {
    const char* root = std::getenv("KESTREL_TEST_DATA");
    // Without the variable the test fails rather than being skipped.
    ASSERT_NE(root, nullptr);
    SimConfig c;
    std::string error;
    ASSERT_TRUE(LoadSimConfig(std::string(root) + "/examples/demo/opcsim.xml", &c, &error))
        << error;
    struct Expected {
        const char* id;
        VARTYPE type;
        SignalShape shape;
        DWORD rights;
    };
    // Every listed id must exist with exactly this type, shape and rights.
    const Expected expected[] = {
        {"Plant.Boiler.Temperature", VT_R8, SignalShape::Sine, OPC_READABLE},
        {"Plant.Boiler.Pressure", VT_R4, SignalShape::Ramp, OPC_READABLE},
        {"Plant.Counter", VT_I4, SignalShape::Counter, OPC_READABLE},
        {"Plant.Status", VT_BSTR, SignalShape::Text, OPC_READABLE},
        {"Plant.Energy", VT_I8, SignalShape::Counter, OPC_READABLE},
        {"Plant.Pump.Running", VT_BOOL, SignalShape::Counter, OPC_READABLE},
        {"Plant.Setpoint", VT_R8, SignalShape::Constant, OPC_READABLE | OPC_WRITEABLE},
        {"Plant.Tanks", VT_ARRAY | VT_R4, SignalShape::Sine, OPC_READABLE},
    };
    for (const Expected& e : expected) {
        const SimItemDef* d = Find(c, e.id);
        ASSERT_NE(d, nullptr) << e.id;
        EXPECT_EQ(d->type, e.type) << e.id;
        EXPECT_EQ(d->shape, e.shape) << e.id;
        EXPECT_EQ(d->accessRights, e.rights) << e.id;
    }
    // Dereferencing Find's result unchecked here is fine because the loop above has already
    // asserted that every listed id exists.
    EXPECT_EQ(Find(c, "Plant.Boiler.Pressure")->accessPaths,
              (std::vector<std::string>{"Line1", "Line2"}));
    ASSERT_EQ(c.alarms.size(), 2u);
    EXPECT_TRUE(c.alarms[0].ackRequired);
    EXPECT_EQ(c.alarms[0].attributes.size(), 2u);
    // The second alarm is not a condition event.
    EXPECT_FALSE(c.alarms[1].condition_event);
    EXPECT_FALSE(c.flat);
}

TEST(SimConfig, ReadsFlatSpacesAndExplicitIds) {
    SimConfig c;
    std::string error;
    ASSERT_TRUE(ParseSimConfig(
        R"(<opcsim namespace="flat"><item name="A" id="Dev1:40001" type="UI2"/></opcsim>)", &c,
        &error))
        << error;
    EXPECT_TRUE(c.flat);
    ASSERT_EQ(c.items.size(), 1u);
    // With an explicit id, the item is known by that id rather than by its name.
    EXPECT_EQ(c.items[0].itemId, "Dev1:40001");
    EXPECT_EQ(c.items[0].type, VT_UI2);
}

TEST(SimConfig, RefusesBadFilesWithAReason) {
    // The inputs are an unknown type, an unknown signal, an item with no name, a zero period, an
    // alarm with no source, a foreign root element and cut-off XML.
    const char* bad[] = {
        "<opcsim><item name=\"A\" type=\"R9\"/></opcsim>",
        "<opcsim><item name=\"A\" signal=\"square\"/></opcsim>",
        "<opcsim><item type=\"R8\"/></opcsim>",
        "<opcsim><item name=\"A\" period=\"0\"/></opcsim>",
        "<opcsim><alarm message=\"no source\"/></opcsim>",
        "<plant/>",
        "<opcsim><item",
    };
    for (const char* xml : bad) {
        SimConfig c;
        std::string error;
        EXPECT_FALSE(ParseSimConfig(xml, &c, &error)) << xml;
        // Every refusal must also say why it failed.
        EXPECT_FALSE(error.empty()) << xml;
    }
}

}  // namespace
}  // namespace opcsim
