#pragma once
// ChangeBatch: the values of one OPC data callback, handed from a link thread to the main thread.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "kestrel/tagdb/tag_value.h"

namespace kestrel {

class CDbGroup;
class CDbTag;

class ChangeBatch {
  public:
    struct Entry {
        CDbGroup* group;
        CDbTag* tag;
        ValueNumber number;
        uint64_t file_time;  // OPC time stamp, UTC 100-ns ticks since 1601
        uint32_t text_offset;
        uint32_t text_size;
        uint16_t quality;
        uint8_t kind;
    };

    void Reserve(size_t entries) { entries_.reserve(entries); }
    // Texts go into one shared buffer, so an entry never allocates on its own.
    void Add(CDbGroup* group, CDbTag* tag, const Value& value, uint16_t quality,
             uint64_t file_time);

    // A fault-action batch: each entry names a tag and carries the action in its kind.
    void AddAction(CDbGroup* group, CDbTag* tag, uint8_t action) {
        entries_.push_back(Entry{group, tag, ValueNumber{.i64 = 0}, 0, 0, 0, 0, action});
    }

    size_t size() const { return entries_.size(); }
    bool empty() const { return entries_.empty(); }
    const Entry& operator[](size_t i) const { return entries_[i]; }
    std::string_view TextOf(const Entry& entry) const {
        return std::string_view(texts_).substr(entry.text_offset, entry.text_size);
    }

  private:
    std::vector<Entry> entries_;
    std::string texts_;
};

}  // namespace kestrel
