#pragma once
// The server browser object behind CLSID_OpcServerList: lists the registry's classes by category.
#include "kestrel/opc/opc_enum.h"

namespace kestrel {

HRESULT CreateServerList(const IID& riid, void** ppv);

}  // namespace kestrel
