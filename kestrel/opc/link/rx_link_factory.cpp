#include "kestrel/opc/link/rx_link_factory.h"

#include "kestrel/opc/link/rx_link_thread.h"

namespace kestrel {

CRxLinkHandle::~CRxLinkHandle() {
    if (link_) link_->Abandon();
}

void CRxLinkHandle::SignalStop() {
    link_->PrepareStop();
}

bool CRxLinkHandle::WaitStopped(int timeout_ms) {
    return link_->Stop(timeout_ms);
}

std::shared_ptr<ILinkStatus> CRxLinkHandle::status() const {
    return link_;
}

void CRxLinkHandle::QueueWrite(std::unique_ptr<IoWriteRequest> request) {
    link_->QueueWrite(std::move(request));
}

std::unique_ptr<IDeviceLink> CreateRxLink(CDbDevice& device, const LinkServices& services) {
    return std::make_unique<CRxLinkHandle>(CRxLinkThread::Start(device, services));
}

}  // namespace kestrel
