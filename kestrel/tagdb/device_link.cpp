#include "kestrel/tagdb/device_link.h"

namespace kestrel {

void CDeviceLinkControl::AttachLink(std::unique_ptr<IDeviceLink> link) {
    std::unique_ptr<IDeviceLink> old;
    std::lock_guard lock(link_mu_);
    old = std::move(link_);
    link_ = std::move(link);
    running_ = true;
    accepting_writes_ = true;
}

void CDeviceLinkControl::SignalStopLink() {
    {
        std::lock_guard lock(link_mu_);
        accepting_writes_ = false;
    }
    if (link_) link_->SignalStop();
}

void CDeviceLinkControl::WaitLinkStopped(int timeout_ms) {
    // A thread that does not end in time is no longer waited for; the link object owns what is
    // left of it.
    if (link_) link_->WaitStopped(timeout_ms);
    std::unique_ptr<IDeviceLink> dropped;
    std::lock_guard lock(link_mu_);
    dropped = std::move(link_);
    running_ = false;
    accepting_writes_ = false;
}

bool CDeviceLinkControl::running() const {
    std::lock_guard lock(link_mu_);
    return running_;
}

}  // namespace kestrel
