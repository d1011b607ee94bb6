/*
 * Counts one write outcome for the tag's device and for the channel bound to the requester,
 * skipping whichever of the two cannot be found.
 */
#include "kestrel/write_route/write_tally.h"

#include "kestrel/tagdb/run_model.h"

namespace kestrel {

void TallyWrite(const CDbTag* tag, const void* requester, WriteOutcome outcome) {
    const CDbGroup* group = tag != nullptr ? tag->group() : nullptr;
    const auto* device = group != nullptr ? static_cast<const CDbDevice*>(group->owner) : nullptr;
    if (device != nullptr && device->metrics) device->metrics->writes.Count(outcome);
    if (auto channel = Metrics().RequesterChannel(requester)) channel->writes.Count(outcome);
}

}  // namespace kestrel
