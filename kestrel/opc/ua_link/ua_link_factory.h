#pragma once
// The link of a run device of kind OPC UA, as the run model's link factory makes it.
#include <memory>

#include "kestrel/opc/link/link_services.h"
#include "kestrel/tagdb/run_model.h"
#include "kestrel/write_route/io_write_request.h"

namespace kestrel {

class CUaLinkThread;

// What the device holds: stops the link, and when destroyed lets go of a thread that did not
// end in time (detached; it frees the link at its end).
class CUaLinkHandle final : public IDeviceLink, public IWriteQueue {
  public:
    explicit CUaLinkHandle(std::shared_ptr<CUaLinkThread> link) : link_(std::move(link)) {}
    ~CUaLinkHandle() override;
    void SignalStop() override;
    bool WaitStopped(int timeout_ms) override;
    void QueueWrite(std::unique_ptr<IoWriteRequest> request) override;
    IWriteQueue* write_queue() override { return this; }
    std::shared_ptr<ILinkStatus> status() const override;
    const std::shared_ptr<CUaLinkThread>& link() const { return link_; }

  private:
    std::shared_ptr<CUaLinkThread> link_;
};

std::unique_ptr<IDeviceLink> CreateUaLink(CDbDevice& device, const LinkServices& services);

}  // namespace kestrel
