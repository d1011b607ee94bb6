/*
 * Empties the pool the link threads fill into the main thread's work pool and applies each batch
 * entry to its tag. Each applied value is counted in its device's metrics.
 */
#include "kestrel/tagdb/data_change_drain.h"

#include "kestrel/tagdb/run_model.h"
#include "kestrel/tagdb/value_update.h"

namespace kestrel {

namespace {

void CountApplied(const CDbGroup* group) {
    const auto* device = static_cast<const CDbDevice*>(group->owner);
    if (device != nullptr && device->metrics)
        device->metrics->values_applied.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace

size_t DrainDataChanges(CXObjectPool& incoming, CXObjectPool& work) {
    if (!incoming.HasItems()) return 0;
    incoming.MoveAll(work);
    size_t applied = 0;
    for (size_t i = 0; i < work.Count(); ++i) {
        PoolItem item = work.Take(i);
        // Items that are not batches, or that hold no batch, are passed over; they are still
        // cleared with the rest.
        if (item.kind != kPoolBatch || !item.batch) continue;
        const ChangeBatch& batch = *item.batch;
        for (size_t e = 0; e < batch.size(); ++e) {
            const ChangeBatch::Entry& entry = batch[e];
            if (!entry.group || !entry.tag) continue;
            ApplyUpdate(*entry.tag, entry.kind, entry.number, batch.TextOf(entry), entry.quality,
                        entry.file_time);
            ++applied;
            // The count goes through the group's owning device and is kept only when that device
            // has metrics; relaxed ordering suffices for a plain counter.
            CountApplied(entry.group);
        }
    }
    work.Clear(false);
    return applied;
}

}  // namespace kestrel
