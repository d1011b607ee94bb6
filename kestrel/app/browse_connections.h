#pragma once
// The browse connections of the edit devices (one per device, with its thread: CRSOPCLinker for
// an OPC DA device, CRSUaLinker for an OPC UA device), and the discovery of an OPC UA server's
// endpoints. The application owns them; a tag selection window asks for its device's connection
// and hands it back when it closes or the device's settings change.
#include <future>
#include <map>
#include <memory>
#include <string>

#include "kestrel/opc/ua_browse/ua_discovery.h"

namespace kestrel {

class CRSDevice;
class IBrowseLinker;

class CBrowseConnections {
  public:
    // `pki_dir`: the home's PKI folder, where an OPC UA connection finds its certificates.
    explicit CBrowseConnections(std::string pki_dir = {});
    ~CBrowseConnections();  // ends every connection's thread
    CBrowseConnections(const CBrowseConnections&) = delete;
    CBrowseConnections& operator=(const CBrowseConnections&) = delete;

    // The device's connection, made with its current settings on first use (not connected yet).
    IBrowseLinker& Open(const CRSDevice& device);
    // The device's connection, or null while it has none.
    IBrowseLinker* Find(const CRSDevice& device) const;
    // Ends the device's connection; the next Open makes it anew.
    void Close(const CRSDevice& device);

    // The endpoints behind `discovery_url`, asked on a worker (a build without OPC UA answers
    // at once that it has none).
    std::future<UaDiscovery> DiscoverEndpoints(std::string discovery_url) const;

  private:
    const std::string pki_dir_;
    std::map<const CRSDevice*, std::unique_ptr<IBrowseLinker>> linkers_;
};

}  // namespace kestrel
