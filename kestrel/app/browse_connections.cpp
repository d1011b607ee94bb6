/*
 * Keeps one browse connection per edit device, keyed by the device object's address. Open makes it
 * on first use from the device's current settings, choosing the linker by device kind; Find only
 * looks it up; Close drops it so the next Open builds a new one. In a build without OPC UA, a UA
 * device gets a linker that never connects and answers each request at once with a failure code,
 * and endpoint discovery answers at once with result -1.
 */
#include "kestrel/app/browse_connections.h"

#include "kestrel/opc/browse/rs_opc_linker.h"
#include "kestrel/tagdb/edit_model.h"
#ifdef KESTREL_HAS_OPCUA
#include "kestrel/opc/ua_browse/ua_browse_linker.h"
#endif

namespace kestrel {

namespace {

#ifndef KESTREL_HAS_OPCUA
constexpr const char* kNoOpcUa = "This build has no OPC UA support (KESTREL_OPCUA=OFF)";

// Returns a future that already holds `value`, so a caller waiting on it returns at once.
template <class T>
std::future<T> Ready(T value) {
    std::promise<T> p;
    p.set_value(std::move(value));
    return p.get_future();
}

// The connection of an OPC UA device in a build without the stack: it never connects.
class CNoUaLinker final : public IBrowseLinker {
  public:
    void SetStatusLine(std::function<void(const std::string&)>) override {}
    void SetShutdownHandler(std::function<void()>) override {}
    std::future<int> browse_connect() override { return Ready(kBrowseConnectFailed); }
    std::string connect_failure() const override { return kNoOpcUa; }
    std::future<void> disconnect() override {
        std::promise<void> p;
        p.set_value();
        return p.get_future();
    }
    std::future<int> browse_query(CFXBranch&, BrowseFilter) override {
        return Ready(kBrowseNotSupported);
    }
    std::future<int> resolve_items(std::vector<CFXLeaf*>, IBrowseProgress*) override {
        return Ready(kBrowseNotSupported);
    }
    std::future<int> validate_items(std::vector<CFXLeaf*>, std::shared_ptr<const void>) override {
        return Ready(kBrowseNoValidateGroup);
    }
    std::future<int> get_point_properties(CFXBranch&, bool, std::string,
                                          IBrowseProgress*) override {
        return Ready(kBrowseNotSupported);
    }
    bool connected() const override { return false; }
    const std::string& log_source() const override { return source_; }

  private:
    const std::string source_ = " {OPC UA}";
};
#endif

}  // namespace

CBrowseConnections::CBrowseConnections(std::string pki_dir) : pki_dir_(std::move(pki_dir)) {}

CBrowseConnections::~CBrowseConnections() = default;

IBrowseLinker& CBrowseConnections::Open(const CRSDevice& device) {
    // operator[] inserts an empty slot for a device not seen yet; the slot is filled below before
    // returning.
    std::unique_ptr<IBrowseLinker>& linker = linkers_[&device];
    if (linker) return *linker;
    // Every kind other than kDeviceKindUa gets the OPC DA linker.
    if (device.kind != kDeviceKindUa) {
        linker = std::make_unique<CRSOPCLinker>(BrowseSettingsOf(device));
    } else {
#ifdef KESTREL_HAS_OPCUA
        linker = std::make_unique<CRSUaLinker>(
            UaBrowseSettings{UaSessionSettingsOf(device, pki_dir_), kUaBrowsePageDefault});
#else
        linker = std::make_unique<CNoUaLinker>();
#endif
    }
    return *linker;
}

IBrowseLinker* CBrowseConnections::Find(const CRSDevice& device) const {
    auto it = linkers_.find(&device);
    return it == linkers_.end() ? nullptr : it->second.get();
}

void CBrowseConnections::Close(const CRSDevice& device) {
    auto it = linkers_.find(&device);
    if (it == linkers_.end()) return;
    // The entry leaves the map before the linker is destroyed, so the map never holds a linker
    // that is being torn down.
    std::unique_ptr<IBrowseLinker> linker = std::move(it->second);
    linkers_.erase(it);
    linker.reset();  // its thread ends here
}

std::future<UaDiscovery> CBrowseConnections::DiscoverEndpoints(
    [[maybe_unused]] std::string discovery_url) const {
#ifdef KESTREL_HAS_OPCUA
    return StartUaDiscovery(std::move(discovery_url));
#else
    UaDiscovery none;
    // A negative result together with the failure text tells the caller that no endpoints can be
    // found.
    none.result = -1;
    none.failure = kNoOpcUa;
    return Ready(std::move(none));
#endif
}

}  // namespace kestrel
