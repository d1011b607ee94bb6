#include "kestrel/opc/ua_link/ua_link_factory.h"

#include "kestrel/opc/ua_link/ua_link_thread.h"

namespace kestrel {

CUaLinkHandle::~CUaLinkHandle() {
    if (link_) link_->Abandon();
}

void CUaLinkHandle::SignalStop() {
    link_->PrepareStop();
}

bool CUaLinkHandle::WaitStopped(int timeout_ms) {
    return link_->Stop(timeout_ms);
}

std::shared_ptr<ILinkStatus> CUaLinkHandle::status() const {
    return link_;
}

void CUaLinkHandle::QueueWrite(std::unique_ptr<IoWriteRequest> request) {
    link_->QueueWrite(std::move(request));
}

std::unique_ptr<IDeviceLink> CreateUaLink(CDbDevice& device, const LinkServices& services) {
    return std::make_unique<CUaLinkHandle>(CUaLinkThread::Start(device, services));
}

}  // namespace kestrel
