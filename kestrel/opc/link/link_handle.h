#pragma once
// What a run device holds of its running link, for any link thread type that offers
// PrepareStop, Stop, Abandon and QueueWrite and publishes ILinkStatus: stops the link, and when
// destroyed lets go of a thread that did not end in time (detached; it frees the link at its
// end) instead of blocking or killing it.
#include <memory>

#include "kestrel/opc/link/link_status.h"
#include "kestrel/tagdb/device_link.h"
#include "kestrel/write_route/io_write_request.h"

namespace kestrel {

template <class Link>
class CLinkHandle final : public IDeviceLink, public IWriteQueue {
  public:
    explicit CLinkHandle(std::shared_ptr<Link> link) : link_(std::move(link)) {}
    ~CLinkHandle() override {
        if (link_) link_->Abandon();
    }
    void SignalStop() override { link_->PrepareStop(); }
    bool WaitStopped(int timeout_ms) override { return link_->Stop(timeout_ms); }
    void QueueWrite(std::unique_ptr<IoWriteRequest> request) override {
        link_->QueueWrite(std::move(request));
    }
    IWriteQueue* write_queue() override { return this; }
    std::shared_ptr<ILinkStatus> status() const override { return link_; }
    const std::shared_ptr<Link>& link() const { return link_; }

  private:
    std::shared_ptr<Link> link_;
};

}  // namespace kestrel
