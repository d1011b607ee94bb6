#pragma once
// CRSUaLinker: the browse connection of an OPC UA device at edit time, apart from the run-time
// link. It holds one session to the device's endpoint and makes every request on a thread of its
// own, so no window ever waits on a server.
//
// The address space is browsed from the Objects folder down the hierarchical references:
// objects are branches, variables leaves whose item id is their NodeId text. A branch's
// references come a page at a time (the server keeps a continuation point between pages), so a
// folder of any size is read in bounded requests. Validation reads each leaf's DataType and
// AccessLevel.
#include <string>
#include <vector>

#include "kestrel/opc/browse/browse_linker.h"
#include "kestrel/opc/ua_browse/ua_session.h"

namespace kestrel {

// References asked for per Browse request by default; the server may send fewer.
constexpr uint32_t kUaBrowsePageDefault = 1000;
// Nodes per Read request of a validation (servers limit a request's size).
constexpr size_t kUaReadBatch = 500;

struct UaBrowseSettings {
    UaSessionSettings session;
    uint32_t browse_page = kUaBrowsePageDefault;
};

// The filter's text matches browse names with shell wildcards ("*", "?", "[...]"); a text
// without any matches the names that contain it; the data type and access filters read the
// candidate leaves' attributes. Browsed leaves carry their item id already: resolve_items
// validates them. A lost session is made again at the next request, so the shutdown handler is
// never called. The log source is " {<endpoint URL>}".
class CRSUaLinker final : public CBrowseLinkerBase {
  public:
    explicit CRSUaLinker(UaBrowseSettings settings);
    // Closes the session on its thread and ends it.
    ~CRSUaLinker() override;
    CRSUaLinker(const CRSUaLinker&) = delete;
    CRSUaLinker& operator=(const CRSUaLinker&) = delete;

  private:
    // On the connection's thread.
    int Connect() override;
    void Close() override;
    // Keep-alive and channel renewal while the window is idle.
    void Idle() override { session_.Iterate(); }
    // The session's client, reconnecting once when the session was lost meanwhile.
    UA_Client* Client();
    int Query(CFXBranch& branch, const BrowseFilter& filter) override;
    // The branch's node, found by name under its parent when it came from tree.dat.
    bool NodeOf(CFXBranch& branch, UA_NodeId& out);
    int Validate(const std::vector<CFXLeaf*>& leaves) override;
    int Resolve(const std::vector<CFXLeaf*>& leaves, IBrowseProgress* progress) override;

    const UaBrowseSettings settings_;
    CUaSession session_;                   // connection's thread only
    std::vector<std::string> namespaces_;  // the server's namespace array, read at connect
};

}  // namespace kestrel
