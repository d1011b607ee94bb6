#include "kestrel/app/browse_connections.h"

#include "kestrel/opc/browse/rs_opc_linker.h"
#include "kestrel/tagdb/edit_model.h"

namespace kestrel {

CBrowseConnections::CBrowseConnections() = default;

CBrowseConnections::~CBrowseConnections() = default;

CRSOPCLinker& CBrowseConnections::Open(const CRSDevice& device) {
    std::unique_ptr<CRSOPCLinker>& linker = linkers_[&device];
    if (!linker) linker = std::make_unique<CRSOPCLinker>(BrowseSettingsOf(device));
    return *linker;
}

CRSOPCLinker* CBrowseConnections::Find(const CRSDevice& device) const {
    auto it = linkers_.find(&device);
    return it == linkers_.end() ? nullptr : it->second.get();
}

void CBrowseConnections::Close(const CRSDevice& device) {
    auto it = linkers_.find(&device);
    if (it == linkers_.end()) return;
    std::unique_ptr<CRSOPCLinker> linker = std::move(it->second);
    linkers_.erase(it);
    linker.reset();  // its thread ends here
}

}  // namespace kestrel
