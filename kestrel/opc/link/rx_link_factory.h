#pragma once
// The run model's link factory: CDb::StartLinks creates one running CRxLinkThread per enabled
// device through here, with the application's LinkServices.
#include <memory>

#include "kestrel/opc/link/link_services.h"
#include "kestrel/tagdb/run_model.h"
#include "kestrel/write_route/io_write_request.h"

namespace kestrel {

class CRxLinkThread;

// What the device holds: stops its link, and when it is destroyed lets go of a thread that did
// not end in time (detached; it frees the link at its end) instead of blocking or killing it.
class CRxLinkHandle final : public IDeviceLink, public IWriteQueue {
  public:
    explicit CRxLinkHandle(std::shared_ptr<CRxLinkThread> link) : link_(std::move(link)) {}
    ~CRxLinkHandle() override;
    void SignalStop() override;
    bool WaitStopped(int timeout_ms) override;
    void QueueWrite(std::unique_ptr<IoWriteRequest> request) override;
    IWriteQueue* write_queue() override { return this; }
    std::shared_ptr<ILinkStatus> status() const override;
    const std::shared_ptr<CRxLinkThread>& link() const { return link_; }

  private:
    std::shared_ptr<CRxLinkThread> link_;
};

// The run model's LinkFactory, with the application's LinkServices.
std::unique_ptr<IDeviceLink> CreateRxLink(CDbDevice& device, const LinkServices& services);

}  // namespace kestrel
