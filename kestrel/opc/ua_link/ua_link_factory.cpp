/*
 * Makes the link of an OPC UA device by starting its link thread inside the handle the device
 * keeps.
 */
#include "kestrel/opc/ua_link/ua_link_factory.h"

namespace kestrel {

std::unique_ptr<IDeviceLink> CreateUaLink(CDbDevice& device, const LinkServices& services) {
    return std::make_unique<CUaLinkHandle>(CUaLinkThread::Start(device, services));
}

}  // namespace kestrel
