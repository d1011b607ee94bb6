#include "opcsim/sim_signal.h"

#include <gtest/gtest.h>

namespace opcsim {
namespace {

using namespace kestrel;

SimItemDef Item(SignalShape shape, VARTYPE type, double min, double max, double period) {
    SimItemDef d;
    d.itemId = "X";
    d.shape = shape;
    d.type = type;
    d.min = min;
    d.max = max;
    d.periodSeconds = period;
    return d;
}

TEST(SimSignal, ShapesFollowTime) {
    struct Case {
        const char* name;
        SimItemDef item;
        int64_t ms;
        double expected;
    };
    SimItemDef constant = Item(SignalShape::Constant, VT_R8, 0, 0, 1);
    constant.start = 75;
    SimItemDef wrapping = Item(SignalShape::Counter, VT_I4, 0, 3, 1);
    wrapping.hasMax = true;
    SimItemDef stepped = Item(SignalShape::Counter, VT_I4, 0, 0, 2);
    stepped.start = 10;
    stepped.step = 5;
    const Case cases[] = {
        {"constant", constant, 123456, 75},
        {"ramp start", Item(SignalShape::Ramp, VT_R8, 0, 10, 10), 0, 0},
        {"ramp middle", Item(SignalShape::Ramp, VT_R8, 0, 10, 10), 5000, 5},
        {"ramp wraps", Item(SignalShape::Ramp, VT_R8, 0, 10, 10), 12500, 2.5},
        {"sine quarter", Item(SignalShape::Sine, VT_R8, 60, 90, 60), 15000, 90},
        {"sine three quarters", Item(SignalShape::Sine, VT_R8, 60, 90, 60), 45000, 60},
        {"counter steps per period", stepped, 4999, 20},
        {"counter wraps at max", wrapping, 5000, 1},
    };
    for (const Case& c : cases) {
        const VARIANT v = SignalValue(c.item, c.ms);
        ASSERT_EQ(v.vt, c.item.type) << c.name;
        const double got = v.vt == VT_I4 ? v.lVal : v.dblVal;
        EXPECT_NEAR(got, c.expected, 1e-9) << c.name;
    }
}

TEST(SimSignal, TextsBooleansRandomAndArrays) {
    SimItemDef text = Item(SignalShape::Text, VT_BSTR, 0, 0, 1);
    text.texts = {"Run", "Idle"};
    EXPECT_EQ(SignalValue(text, 0).bstrVal, u"Run");
    EXPECT_EQ(SignalValue(text, 1000).bstrVal, u"Idle");
    EXPECT_EQ(SignalValue(text, 2000).bstrVal, u"Run");

    const SimItemDef toggle = Item(SignalShape::Counter, VT_BOOL, 0, 0, 1);
    EXPECT_EQ(SignalValue(toggle, 0).boolVal, VARIANT_FALSE);
    EXPECT_EQ(SignalValue(toggle, 1000).boolVal, VARIANT_TRUE);

    const SimItemDef noise = Item(SignalShape::Random, VT_R8, 5, 6, 1);
    EXPECT_TRUE(
        VariantEquals(SignalValue(noise, 300), SignalValue(noise, 900)));  // same step, same value
    EXPECT_FALSE(VariantEquals(SignalValue(noise, 300), SignalValue(noise, 1300)));
    for (int64_t ms = 0; ms < 50000; ms += 1000) {
        const double v = SignalValue(noise, ms).dblVal;
        EXPECT_TRUE(v >= 5 && v < 6) << v;
    }

    SimItemDef tanks = Item(SignalShape::Ramp, VT_ARRAY | VT_R4, 0, 40, 40);
    tanks.arrayLength = 4;
    const VARIANT a = SignalValue(tanks, 0);
    ASSERT_EQ(a.vt, VT_ARRAY | VT_R4);
    ASSERT_EQ(a.parray.size(), 4u);
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(a.parray[i].vt, VT_R4);
        EXPECT_FLOAT_EQ(a.parray[i].fltVal, 10.0f * static_cast<float>(i));
    }
}

}  // namespace
}  // namespace opcsim
