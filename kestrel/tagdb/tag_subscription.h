#pragma once
// Remote monitor registrations on run tags: a session is told when a tag it watches changes.
namespace kestrel {

class CDbTag;
class ITagSubscriber;

// One remote monitor registration on a run tag.
struct TagSubscription {
    ITagSubscriber* session = nullptr;
    CDbTag* tag = nullptr;
};

class ITagSubscriber {
  public:
    virtual ~ITagSubscriber() = default;
    virtual void OnTagChanged(CDbTag& tag, TagSubscription& subscription) = 0;
};

// Main thread. Links the subscription to `tag` (adds it to the tag's set).
void AttachSubscription(CDbTag& tag, TagSubscription& subscription);
// Main thread. Takes the subscription out of its tag's set, if it has a tag.
void DetachSubscription(TagSubscription& subscription);

}  // namespace kestrel
