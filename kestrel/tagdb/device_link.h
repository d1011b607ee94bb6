#pragma once
// The control of a run device's OPC link: the link object, whether it runs and whether it takes
// writes. Started and stopped on the main thread while channel threads write through it, so the
// three are guarded by one lock.
#include <functional>
#include <memory>
#include <mutex>

namespace kestrel {

class IWriteQueue;
class CDbDevice;
// What a running link publishes for its status window (kestrel/opc/link); opaque here.
class ILinkStatus;

// What a run device needs of its OPC link; implemented in kestrel/opc.
class IDeviceLink {
  public:
    virtual ~IDeviceLink() = default;
    virtual void SignalStop() = 0;
    // Posts the quit request and waits up to timeout_ms; true when the thread ended.
    virtual bool WaitStopped(int timeout_ms) = 0;
    // Where writes to this device's items are queued (the write route's interface); null when
    // the link takes none.
    virtual IWriteQueue* write_queue() = 0;
    // The link's published state while it runs; null for a link that publishes none.
    virtual std::shared_ptr<ILinkStatus> status() const { return nullptr; }
};

// Creates the link of a device; set by the application once the OPC layer is there.
using LinkFactory = std::function<std::unique_ptr<IDeviceLink>(CDbDevice&)>;

class CDeviceLinkControl {
  public:
    CDeviceLinkControl() = default;
    CDeviceLinkControl(const CDeviceLinkControl&) = delete;
    CDeviceLinkControl& operator=(const CDeviceLinkControl&) = delete;

    // Takes `link` as the running link (null for a device without an OPC layer): running from now.
    void AttachLink(std::unique_ptr<IDeviceLink> link);
    // Stops taking writes, then asks the link to stop.
    void SignalStopLink();
    // Waits up to timeout_ms for the link thread, then drops the link: not running from now.
    void WaitLinkStopped(int timeout_ms);
    bool running() const;
    // Main thread (tests: the link they attached).
    IDeviceLink* link() const { return link_.get(); }
    // Any thread: runs `queue(IWriteQueue&)` while the link runs and takes writes, under the lock
    // that stopping takes first, so no write reaches a link that was told to stop. False (and
    // `queue` not run) when it does not.
    template <class F>
    bool WithWriteQueue(F&& queue) const {
        std::lock_guard lock(link_mu_);
        IWriteQueue* q = accepting_writes_ && link_ ? link_->write_queue() : nullptr;
        if (q == nullptr) return false;
        queue(*q);
        return true;
    }

  private:
    mutable std::mutex link_mu_;
    std::unique_ptr<IDeviceLink> link_;  // written by the main thread under link_mu_
    bool running_ = false;
    bool accepting_writes_ = false;
};

}  // namespace kestrel
