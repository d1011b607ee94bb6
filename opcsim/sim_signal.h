#pragma once
// Signal shapes: the value of an item at a point of simulation time. Every shape is a pure
// function of time (random included, seeded by item and step), so tests are repeatable.
#include <cstdint>
#include <optional>

#include "opcsim/sim_config.h"

namespace opcsim {

// The item's value at `sim_ms` milliseconds after the start, in its canonical type. Array
// elements follow the same shape, each shifted by one step (or 1/length of a cycle).
kestrel::VARIANT SignalValue(const SimItemDef& item, int64_t sim_ms);

// For the shapes that move in steps (counter, random, text): the step at `sim_ms`. Their value
// is a function of the step alone, so it cannot change while the step stays the same. None for
// the other shapes.
std::optional<int64_t> SignalStep(const SimItemDef& item, int64_t sim_ms);
// A simulation time no later than the start of the step after `step` (rounded down, so an
// inexact period never makes a change late); SignalStep there tells whether it came.
int64_t NextStepCheckMs(const SimItemDef& item, int64_t step);

}  // namespace opcsim
