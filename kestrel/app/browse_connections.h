#pragma once
// The browse connections of the edit devices (one CRSOPCLinker, with its thread, per device).
// The application owns them; a tag selection window asks for its device's connection and hands
// it back when it closes or the device's settings change.
#include <map>
#include <memory>
#include <string>

namespace kestrel {

class CRSDevice;
class CRSOPCLinker;

class CBrowseConnections {
  public:
    CBrowseConnections();
    ~CBrowseConnections();  // ends every connection's thread
    CBrowseConnections(const CBrowseConnections&) = delete;
    CBrowseConnections& operator=(const CBrowseConnections&) = delete;

    // The device's connection, made with its current settings on first use (not connected yet).
    CRSOPCLinker& Open(const CRSDevice& device);
    // The device's connection, or null while it has none.
    CRSOPCLinker* Find(const CRSDevice& device) const;
    // Ends the device's connection; the next Open makes it anew.
    void Close(const CRSDevice& device);

  private:
    std::map<const CRSDevice*, std::unique_ptr<CRSOPCLinker>> linkers_;
};

}  // namespace kestrel
