#pragma once
// A tag value as the number a reader asked for (remote monitor records and snapshots). Every
// conversion is defined for every input: an out-of-range real gives the processor's "integer
// indefinite" pattern instead of undefined behaviour.
#include <cstdint>

#include "kestrel/tagdb/tag_value.h"

namespace kestrel {

// Kinds 1 and 6 the low 32 bits, kind 2 truncated toward zero, kind 3 the leading decimal
// integer of the text (clamped), anything else 0.
int32_t ValueAsInt32(const TagValue& value);
// Kind 1 and 6 the integer, kind 2 the real, kind 3 the text read as a decimal number, else 0.
double ValueAsDouble(const TagValue& value);
// Kind 1 widened, kind 6 the integer, kind 2 truncated toward zero, kind 3 the leading decimal
// integer of the text (clamped), anything else 0.
int64_t ValueAsInt64(const TagValue& value);

}  // namespace kestrel
