/*
 * Turns a value into a batch entry: the number is copied, and text goes into the shared buffer,
 * with the entry keeping its offset and length.
 */
#include "kestrel/tagdb/change_batch.h"

namespace kestrel {

void ChangeBatch::Add(CDbGroup* group, CDbTag* tag, const Value& value, uint16_t quality,
                      uint64_t file_time) {
    Entry entry{group, tag,     value.number, file_time, static_cast<uint32_t>(texts_.size()),
                0,     quality, value.kind};
    // Other kinds keep a size of 0, so TextOf gives an empty view.
    if (value.kind == kValueText) {
        entry.text_size = static_cast<uint32_t>(value.text.size());
        texts_.append(value.text);
    }
    entries_.push_back(entry);
}

}  // namespace kestrel
