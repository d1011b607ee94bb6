#pragma once
// Server discovery: the OPC servers of one category on a node, asked of the node's server
// browser (IOPCServerList), kept in one program-wide list that the server selection dialog
// shows. A refresh may run on any thread; it blocks while the node is asked.
#include <cstdint>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "kestrel/opc/unknown.h"

namespace kestrel {

// Kinds the dialog is opened with.
constexpr int kServerKindDa = 0;
constexpr int kServerKindAe = 2;
// Class ids fetched from the category enumerator at a time.
constexpr uint32_t kServerListBatch = 100;

struct COPCServerInfo {
    std::string description;  // the class's user-type name
    std::string spare1, spare2;
    std::string node;  // the node that was asked
    std::string progid;
    std::string clsid_text;  // braced registry form
    CLSID clsid{};
};

class COPCServerInfoMgr {
  public:
    void Clear();
    void Append(COPCServerInfo info);
    std::vector<COPCServerInfo> Entries() const;
    size_t Size() const;

  private:
    mutable std::mutex mu_;
    std::vector<COPCServerInfo> entries_;
};

struct ServerListRequest {
    int kind = kServerKindDa;
    std::string node;  // empty = this computer
    bool diff_user = false;
    std::string account, password;
};

// "刷新列表": empties `list`, then fills it with the servers of the request's category on its
// node. S_OK, or the failure that left the list empty (no server browser on the node, the
// category could not be listed, an unknown kind); a class whose details cannot be read is left
// out. Nothing is shown or logged for a failure: the empty list says it.
HRESULT refresh_server_list(COPCServerInfoMgr& list, const ServerListRequest& request);
// The same on a worker thread of its own; `list` is the worker's until the future is ready.
std::future<HRESULT> start_server_list_refresh(COPCServerInfoMgr& list, ServerListRequest request);

}  // namespace kestrel
