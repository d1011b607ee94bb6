#pragma once
// The main thread's side of the data-change hand-over (message 0x478 with code 2 or 3).
#include <cstddef>

#include "kestrel/tagdb/object_pool.h"

namespace kestrel {

// Codes of message 0x478 that announce batches in the incoming pool.
constexpr unsigned kMsgLinkNotify = 0x478;
constexpr unsigned kNotifyDataChange = 2;
constexpr unsigned kNotifyReadComplete = 3;

// Moves everything from `incoming` (pool 1, filled by the link threads) into `work` (pool 2)
// under incoming's lock, then applies every batch entry whose group and tag are present, in
// order, with ApplyUpdate. Returns the number of entries applied; 0 when incoming was empty
// (a message that arrives after its batches were already drained).
size_t DrainDataChanges(CXObjectPool& incoming, CXObjectPool& work);

}  // namespace kestrel
