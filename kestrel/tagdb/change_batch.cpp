#include "kestrel/tagdb/change_batch.h"

namespace kestrel {

void ChangeBatch::Add(CDbGroup* group, CDbTag* tag, uint8_t kind, ValueNumber number,
                      std::string_view text, uint16_t quality, uint64_t file_time) {
    Entry entry{group, tag,     number, file_time, static_cast<uint32_t>(texts_.size()),
                0,     quality, kind};
    if (kind == kValueText) {
        entry.text_size = static_cast<uint32_t>(text.size());
        texts_.append(text);
    }
    entries_.push_back(entry);
}

}  // namespace kestrel
