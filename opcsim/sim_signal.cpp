/*
 * Computes an item's value as a pure function of simulated milliseconds. ElementValue picks a
 * scalar for one element according to the shape. SignalValue gives that scalar the item's base
 * type through MakeScalar and assembles arrays element by element. SignalStep and NextStepCheckMs
 * let a caller find out when a step-based value can next change, without sampling every
 * millisecond. Random values come from a hash of the item id and the step, so they repeat exactly
 * for the same time.
 */
#include "opcsim/sim_signal.h"

#include <cmath>
#include <functional>
#include <numbers>

#include "common/text_codec.h"
#include "opcsim/sim_value.h"

namespace opcsim {

using namespace kestrel;

namespace {

uint64_t Mix(uint64_t x) {  // splitmix64 finaliser
    x += 0x9E3779B97F4A7C15ULL;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ULL;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBULL;
    return x ^ (x >> 31);
}

// The time in the signal's own course.
double SignalSeconds(const SimItemDef& d, int64_t sim_ms) {
    // The offset moves the signal's origin. For example, sim_ms 2500 with offset 0.5 gives 2.0
    // seconds.
    return static_cast<double>(sim_ms) / 1000.0 - d.offsetSeconds;
}

int64_t StepAt(const SimItemDef& d, int64_t sim_ms) {
    // floor, not truncation, so times before the offset give negative steps. For example, -0.5 s
    // with a 1 s period is step -1, not 0.
    return static_cast<int64_t>(std::floor(SignalSeconds(d, sim_ms) / d.periodSeconds));
}

Scalar ElementValue(const SimItemDef& d, int64_t sim_ms, size_t element, size_t elements) {
    const double seconds = SignalSeconds(d, sim_ms);
    // For three elements the phases are 0, 1/3 and 2/3 of a cycle. The step is shifted by the
    // element index.
    const double phase =
        elements > 1 ? static_cast<double>(element) / static_cast<double>(elements) : 0.0;
    const int64_t step = StepAt(d, sim_ms) + static_cast<int64_t>(element);
    switch (d.shape) {
        case SignalShape::Constant:
            // A first text containing any character outside number syntax makes the constant a
            // string. Numeric-looking text falls through to d.start.
            if (!d.texts.empty() &&
                d.texts[0].find_first_not_of("+-.0123456789eE") != std::string::npos) {
                return Scalar::Str(Utf8ToUtf16(d.texts[0]));
            }
            return Scalar::Num(d.start);
        case SignalShape::Ramp: {
            const double cycle = seconds / d.periodSeconds + phase;
            // Worked example with min 0, max 30, period 30: at 12 s, element 1 of 3 gives cycle
            // 0.4 + 0.333. Its fractional part, 0.733, maps to 22.
            return Scalar::Num(d.min + (d.max - d.min) * (cycle - std::floor(cycle)));
        }
        case SignalShape::Sine: {
            const double cycle = seconds / d.periodSeconds + phase;
            return Scalar::Num((d.min + d.max) / 2 +
                               (d.max - d.min) / 2 * std::sin(2 * std::numbers::pi * cycle));
        }
        case SignalShape::Random: {
            // The same item and step always hash the same way. h >> 11 keeps 53 bits, which a
            // double represents exactly.
            const uint64_t h =
                Mix(std::hash<std::string>{}(d.itemId) ^ Mix(static_cast<uint64_t>(step)));
            return Scalar::Num(d.min +
                               (d.max - d.min) * static_cast<double>(h >> 11) / 9007199254740992.0);
        }
        case SignalShape::Counter: {
            const int64_t start = static_cast<int64_t>(d.start);
            const int64_t inc = static_cast<int64_t>(d.step);
            if (d.hasMax && d.max > d.start) {
                // Counting wraps within start..max inclusive. The double modulo keeps negative
                // products in range. For example, start 0, max 9, step -1 gives span 10 and (-1 %
                // 10 + 10) % 10 = 9.
                const int64_t span = static_cast<int64_t>(d.max) - start + 1;
                return Scalar::Int(start + ((step * inc) % span + span) % span);
            }
            return Scalar::Int(start + step * inc);
        }
        case SignalShape::Writes:
            return Scalar::Int(0);  // none yet; the engine stores each new count
        case SignalShape::Text:
            if (d.texts.empty()) return Scalar::Str(u"");
            // The texts cycle by step. With "A;B", step 3 picks B.
            return Scalar::Str(Utf8ToUtf16(d.texts[static_cast<size_t>(step) % d.texts.size()]));
    }
    return Scalar::Num(0);
}

}  // namespace

VARIANT SignalValue(const SimItemDef& item, int64_t sim_ms) {
    // Array items build each element in the base type.
    const VARTYPE base = static_cast<VARTYPE>(item.type & ~VT_ARRAY);
    auto one = [&](size_t element, size_t elements) {
        VARIANT v;
        Scalar s = ElementValue(item, sim_ms, element, elements);
        // A boolean counter follows the low bit of the count, so it alternates on each step.
        if (base == VT_BOOL && item.shape == SignalShape::Counter) s = Scalar::Int(s.integer & 1);
        // When the value cannot take the type, for example non-numeric text for a number type, the
        // element falls back to zero of that type.
        if (FAILED(MakeScalar(base, s, &v))) MakeScalar(base, Scalar::Int(0), &v);
        return v;
    };
    // arrayLength 0 marks a scalar item.
    if (item.arrayLength == 0) return one(0, 1);
    std::vector<VARIANT> elements;
    elements.reserve(item.arrayLength);
    for (size_t i = 0; i < item.arrayLength; ++i) elements.push_back(one(i, item.arrayLength));
    return VARIANT::Array(base, std::move(elements));
}

std::optional<int64_t> SignalStep(const SimItemDef& item, int64_t sim_ms) {
    switch (item.shape) {
        case SignalShape::Counter:
        case SignalShape::Random:
        case SignalShape::Text:
            // Only these three shapes depend on the step alone. The others change continuously.
            return StepAt(item, sim_ms);
        default:
            return std::nullopt;
    }
}

int64_t NextStepCheckMs(const SimItemDef& item, int64_t step) {
    // With period 1, offset 0 and step 4, this gives floor(5000) - 1 = 4999, one millisecond
    // before the boundary.
    return static_cast<int64_t>(std::floor(
               (static_cast<double>(step + 1) * item.periodSeconds + item.offsetSeconds) *
               1000.0)) -
           1;
}

}  // namespace opcsim
