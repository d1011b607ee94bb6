#pragma once
// The run model's link factory: CDb::StartLinks creates one running CRxLinkThread per enabled
// device through here, with the application's LinkServices.
#include <memory>

#include "kestrel/opc/link/link_handle.h"
#include "kestrel/opc/link/link_services.h"
#include "kestrel/opc/link/rx_link_thread.h"
#include "kestrel/tagdb/run_model.h"

namespace kestrel {

// What the device holds of its DA link.
using CRxLinkHandle = CLinkHandle<CRxLinkThread>;

// The run model's LinkFactory, with the application's LinkServices.
std::unique_ptr<IDeviceLink> CreateRxLink(CDbDevice& device, const LinkServices& services);

}  // namespace kestrel
