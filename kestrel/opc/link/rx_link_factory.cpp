/*
 * Starts a link thread for a device and wraps it in the device's link handle.
 */
#include "kestrel/opc/link/rx_link_factory.h"

namespace kestrel {

std::unique_ptr<IDeviceLink> CreateRxLink(CDbDevice& device, const LinkServices& services) {
    return std::make_unique<CRxLinkHandle>(CRxLinkThread::Start(device, services));
}

}  // namespace kestrel
