#pragma once
// Copying a tag within the edit view (Ctrl+C / Ctrl+V) and deleting tags. No widgets here.
#include <vector>

#include "kestrel/ui/views/batch_fill.h"

namespace kestrel {

class CRSGroup;
class CRSTag;
class IBaseTag;

// The tag Ctrl+C chose. Each paste counts on from the number of the source's name, so repeated
// pastes go on counting (Tag007 gives Tag008, then Tag009; Pump gives Pump1).
class CTagCopySource {
  public:
    // The source becomes `tag`; null clears it.
    void Set(const IBaseTag* tag);
    const IBaseTag* Tag() const { return tag_; }
    // A tag that is deleted stops being the source.
    void Forget(const IBaseTag* tag) {
        if (tag_ == tag) tag_ = nullptr;
    }
    // Appends to `group` a tag with the source's settings and description and the next name
    // the group does not have; marks the device changed. Null without a source, or when the
    // name would no longer be a valid tag name (too long).
    CRSTag* Paste(CRSGroup& group);

  private:
    const IBaseTag* tag_ = nullptr;
    NumberedText name_;
};

// Deletes `victims` from `group` (one pass over the group), rebuilds its name index and marks the
// device changed. Returns how many went.
size_t DeleteTags(CRSGroup& group, const std::vector<IBaseTag*>& victims);

}  // namespace kestrel
