#pragma once
// The main thread's side of what the OPC links hand over through pool 1: batches of received
// values and the fault actions of a link, applied in the order the links pushed them.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "kestrel/tagdb/object_pool.h"

namespace kestrel {

class CDbTag;

// fault_action settings of a device.
constexpr int32_t kFaultNone = 0;
constexpr int32_t kFaultKeepValue = 1;  // keep the last data, set the quality to bad
constexpr int32_t kFaultZeroValue = 2;  // set the data to zero, set the quality to bad

// A pool item holding a fault action: a ChangeBatch whose entries name the tags (with their
// groups) and carry the action in their kind.
constexpr PoolKind kPoolFaultAction = static_cast<PoolKind>(3);

void PushFaultAction(CXObjectPool& pool, std::unique_ptr<ChangeBatch> tags);

// On the main thread: the quality class becomes bad, with kFaultZeroValue the value becomes zero
// of its kind (empty text); the tag's OPC quality word and time stay. Passed on as a change.
void ApplyFaultAction(CDbTag& tag, int32_t action);

class CLinkUpdateDrain {
  public:
    // On 0x478 codes 2 and 3: moves pool 1 (`incoming`) out under its lock and applies every
    // value batch (DrainDataChanges through `work`) and every fault action in arrival order.
    // Returns the number of tags changed.
    size_t Drain(CXObjectPool& incoming, CXObjectPool& work);

  private:
    CXObjectPool stage_;    // what was taken from pool 1
    CXObjectPool segment_;  // value batches up to the next fault action
};

}  // namespace kestrel
