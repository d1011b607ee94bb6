#pragma once
// The link of a run device of kind OPC UA, as the run model's link factory makes it.
#include <memory>

#include "kestrel/opc/link/link_handle.h"
#include "kestrel/opc/link/link_services.h"
#include "kestrel/opc/ua_link/ua_link_thread.h"
#include "kestrel/tagdb/run_model.h"

namespace kestrel {

// What the device holds of its UA link.
using CUaLinkHandle = CLinkHandle<CUaLinkThread>;

std::unique_ptr<IDeviceLink> CreateUaLink(CDbDevice& device, const LinkServices& services);

}  // namespace kestrel
