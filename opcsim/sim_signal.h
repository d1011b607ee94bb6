#pragma once
// Signal shapes: the value of an item at a point of simulation time. Every shape is a pure
// function of time (random included, seeded by item and step), so tests are repeatable.
#include <cstdint>

#include "opcsim/sim_config.h"

namespace opcsim {

// The item's value at `sim_ms` milliseconds after the start, in its canonical type. Array
// elements follow the same shape, each shifted by one step (or 1/length of a cycle).
kestrel::VARIANT SignalValue(const SimItemDef& item, int64_t sim_ms);

}  // namespace opcsim
