/*
 * Applies on the main thread what links push into pool 1: value batches go through
 * DrainDataChanges, and fault-action items mark their tags bad. Drain keeps arrival order by
 * collecting value items into segment_ and flushing that segment just before each fault action, so
 * a value received before a fault is never applied after it.
 */
#include "kestrel/opc/link/link_update_drain.h"

#include "kestrel/tagdb/data_change_drain.h"
#include "kestrel/tagdb/run_model.h"
#include "kestrel/tagdb/value_forms.h"
#include "kestrel/tagdb/value_update.h"

namespace kestrel {

void PushFaultAction(CXObjectPool& pool, std::unique_ptr<ChangeBatch> tags) {
    PoolItem item;
    item.kind = kPoolFaultAction;
    item.batch = std::move(tags);
    pool.Push(std::move(item));
}

void ApplyFaultAction(CDbTag& tag, int32_t action) {
    // kFaultNone, or any other value, leaves the tag untouched and sends no change notice.
    if (action != kFaultKeepValue && action != kFaultZeroValue) return;
    TagValue& value = tag.value;
    SetQualityClass(tag, kQualityBad);
    if (action == kFaultZeroValue) ZeroValue(value);
    NotifyChanged(tag);
}

size_t CLinkUpdateDrain::Drain(CXObjectPool& incoming, CXObjectPool& work) {
    if (!incoming.HasItems()) return 0;
    incoming.MoveAll(stage_);
    segment_.Clear(false);
    size_t changed = 0;
    for (size_t i = 0; i < stage_.Count(); ++i) {
        const PoolItem* peek = stage_.Peek(i);
        if (peek == nullptr || peek->kind != kPoolFaultAction) {
            segment_.Push(stage_.Take(i), false);
            continue;
        }
        // Values received before the fault first.
        changed += DrainDataChanges(segment_, work);
        PoolItem fault = stage_.Take(i);
        if (!fault.batch) continue;
        for (size_t e = 0; e < fault.batch->size(); ++e) {
            const ChangeBatch::Entry& entry = (*fault.batch)[e];
            // Entries without a group or a tag are skipped and not counted as changed.
            if (!entry.group || !entry.tag) continue;
            ApplyFaultAction(*entry.tag, entry.kind);
            ++changed;
        }
    }
    // Flushes the value items that arrived after the last fault action, or all of them when there
    // was none.
    changed += DrainDataChanges(segment_, work);
    stage_.Clear(false);
    return changed;
}

}  // namespace kestrel
