#pragma once
// Remote monitor registrations on run tags: a session is told when a tag it watches changes.
#include <cstddef>

namespace kestrel {

class CDbTag;
class ITagSubscriber;

// One remote monitor registration on a run tag.
struct TagSubscription {
    ITagSubscriber* session = nullptr;
    CDbTag* tag = nullptr;
    size_t slot = 0;  // its place in the tag's set, so that leaving it costs the same at any size
};

class ITagSubscriber {
  public:
    virtual ~ITagSubscriber() = default;
    virtual void OnTagChanged(CDbTag& tag, TagSubscription& subscription) = 0;
};

// Main thread. Links the subscription to `tag` (adds it to the tag's set).
void AttachSubscription(CDbTag& tag, TagSubscription& subscription);
// Main thread. Takes the subscription out of its tag's set, if it has a tag; constant time.
void DetachSubscription(TagSubscription& subscription);

}  // namespace kestrel
