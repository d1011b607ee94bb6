/*
 * Checks the simulated signals: SignalValue gives an item's value at a time in milliseconds for
 * each shape, and SignalStep with NextStepCheckMs give the step a step-wise item is on and when to
 * look at it again. A SimServer built from parsed XML must then serve exactly what SignalValue
 * gives at each 50 ms step, read through its control object whose Advance moves the simulated
 * clock.
 */
#include "opcsim/sim_signal.h"

#include <gtest/gtest.h>

#include <string>

#include "opcsim/sim_server.h"

namespace opcsim {
namespace {

using namespace kestrel;

// Builds a definition with id "X" and the given type, range and period; tests set the remaining
// fields afterwards.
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

// Worked cases: a 0..10 ramp over 10 s reads 5 at 5000 ms and 2.5 at 12500 ms; a 60..90 sine over
// 60 s peaks at 15 s and bottoms at 45 s; a counter from 10 by 5 every 2 s has taken two steps at
// 4999 ms, giving 20; a 0..3 counter wraps, so 5 steps give 1; a 2 s offset delays the ramp and a
// 0.1 s offset moves the counter's first step to 1100 ms.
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
    SimItemDef late_ramp = Item(SignalShape::Ramp, VT_R8, 0, 10, 10);
    late_ramp.offsetSeconds = 2;
    SimItemDef late_counter = Item(SignalShape::Counter, VT_I4, 0, 0, 1);
    late_counter.offsetSeconds = 0.1;
    const Case cases[] = {
        {"constant", constant, 123456, 75},
        {"ramp start", Item(SignalShape::Ramp, VT_R8, 0, 10, 10), 0, 0},
        {"ramp middle", Item(SignalShape::Ramp, VT_R8, 0, 10, 10), 5000, 5},
        {"ramp wraps", Item(SignalShape::Ramp, VT_R8, 0, 10, 10), 12500, 2.5},
        {"sine quarter", Item(SignalShape::Sine, VT_R8, 60, 90, 60), 15000, 90},
        {"sine three quarters", Item(SignalShape::Sine, VT_R8, 60, 90, 60), 45000, 60},
        {"counter steps per period", stepped, 4999, 20},
        {"counter wraps at max", wrapping, 5000, 1},
        {"late ramp", late_ramp, 7000, 5},
        {"late counter before its step", late_counter, 1099, 0},
        {"late counter at its step", late_counter, 1100, 1},
    };
    for (const Case& c : cases) {
        const VARIANT v = SignalValue(c.item, c.ms);
        ASSERT_EQ(v.vt, c.item.type) << c.name;
        // I4 items are compared through lVal, all others through dblVal.
        const double got = v.vt == VT_I4 ? v.lVal : v.dblVal;
        EXPECT_NEAR(got, c.expected, 1e-9) << c.name;
    }
}

// Texts cycle one per period and a BOOL counter toggles each period; random values hold within a
// period and stay in [min, max).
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

    // At time 0 the four array elements read 0, 10, 20 and 30, each 10 apart on the 0..40 ramp.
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

// The server recomputes a step-wise item only when its step may have moved: the look-ahead must
// never pass the start of the next step, whatever the period.
TEST(SimSignal, StepLookAheadNeverMissesAChange) {
    // Ramp, sine and constant have no step, so SignalStep gives nothing for them.
    EXPECT_FALSE(SignalStep(Item(SignalShape::Ramp, VT_R8, 0, 1, 1), 0));
    EXPECT_FALSE(SignalStep(Item(SignalShape::Sine, VT_R8, 0, 1, 1), 0));
    EXPECT_FALSE(SignalStep(Item(SignalShape::Constant, VT_R8, 0, 1, 1), 0));
    // Whenever a counter's step moves between two milliseconds, NextStepCheckMs from the previous
    // step must not be later than that millisecond; periods from 1 ms to 3.333 s and offsets
    // between milliseconds are tried.
    for (double offset : {0.0, 0.1, 0.37}) {
        for (double period : {0.001, 0.05, 0.3, 0.7, 1.0, 1.1, 2.5, 3.333}) {
            SimItemDef d = Item(SignalShape::Counter, VT_I4, 0, 0, period);
            d.offsetSeconds = offset;
            int64_t step = *SignalStep(d, 0);
            for (int64_t ms = 1; ms <= 20000; ++ms) {
                const int64_t now = *SignalStep(d, ms);
                if (now == step) continue;
                EXPECT_LE(NextStepCheckMs(d, step), ms)
                    << "period " << period << " offset " << offset << " at " << ms;
                step = now;
            }
        }
    }
}

// What the server serves after each 50 ms step is the signal at that time, for periods that do
// not fall on the steps and for items set by hand.
TEST(SimSignal, ServedValuesFollowTheSignalStepByStep) {
    // Periods such as 0.33 s and 0.71 s fall between the 50 ms steps, and P.H is read-write so a
    // hand-set value can stick.
    SimConfig config;
    std::string error;
    ASSERT_TRUE(ParseSimConfig(R"(<opcsim><branch name="P">
        <item name="C" type="I4" signal="counter" period="0.33"/>
        <item name="W" type="I4" signal="counter" period="0.71" max="3"/>
        <item name="R" type="R8" signal="random" period="0.47"/>
        <item name="T" type="BSTR" signal="text" values="a;b;c" period="0.26"/>
        <item name="B" type="BOOL" signal="counter" period="1.13"/>
        <item name="A" type="I2" array="3" signal="counter" period="0.61"/>
        <item name="S" type="R8" signal="sine" period="2"/>
        <item name="H" type="I4" signal="counter" period="0.33" access="rw"/>
        <item name="O" type="I4" signal="counter" period="1" offset="0.12"/>
      </branch></opcsim>)",
                               &config, &error))
        << error;
    // The definitions are copied before the config is moved into the server.
    const std::vector<SimItemDef> defs = config.items;
    SimServer sim(std::move(config));
    for (int i = 0; i < 80; ++i) {
        // From step 10 on, P.H must keep the set -7 instead of its counter value.
        if (i == 10) {
            ASSERT_TRUE(sim.control().SetValue("P.H", VARIANT::I4(-7)));
        }
        // 80 steps of 50 ms cover 4 s.
        sim.control().Advance(50);
        for (const SimItemDef& d : defs) {
            const VARIANT expected = d.itemId == "P.H" && i >= 10
                                         ? VARIANT::I4(-7)
                                         : SignalValue(d, sim.control().NowMs());
            EXPECT_TRUE(VariantEquals(sim.control().Value(d.itemId), expected))
                << d.itemId << " at " << sim.control().NowMs() << " ms";
        }
    }
}

}  // namespace
}  // namespace opcsim
