#pragma once
// The metrics' count of writes: each result by the tag's device and by the channel that asked
// (known by its answer sink).
#include "kestrel/core/metrics.h"

namespace kestrel {

class CDbTag;

void TallyWrite(const CDbTag* tag, const void* requester, WriteOutcome outcome);

}  // namespace kestrel
