#pragma once
// The progress and cancel facility of long browse jobs. The desktop's progress window implements
// it; the calls come from the browse connection's thread, so an implementation must be safe to
// call from there.
#include <string>

namespace kestrel {

class IBrowseProgress {
  public:
    virtual ~IBrowseProgress() = default;
    virtual void ShowProgress(bool show) = 0;
    virtual void AddStatus(const std::string& text) = 0;
    // Polled after each item: true once the user asked to stop.
    virtual bool StopRequested() = 0;
};

}  // namespace kestrel
