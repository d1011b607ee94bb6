#pragma once
// CRSOPCLinker: the browse connection of an OPC DA device, apart from the run-time link. It holds
// the device's DA server with its browse interface and a private group used only to validate
// items, and makes every OPC call on a thread of its own (its apartment: the server's shutdown
// request arrives there too), so no window ever waits on a server.
//
#include <atomic>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kestrel/opc/browse/browse_linker.h"
#include "kestrel/opc/browse/browse_progress.h"
#include "kestrel/opc/browse/browse_tree.h"
#include "kestrel/opc/class_registry.h"
#include "kestrel/opc/da_connect.h"
#include "kestrel/opc/opc_da.h"
#include "kestrel/opc/work_queue.h"

namespace kestrel {

class IBaseDevice;
struct IConnectionPointContainer;
class CBrowseShutdownSink;

// Names are fetched from an enumerator this many at a time.
constexpr uint32_t kBrowseBatch = 1024;
// Every this many flat names one progress line is logged.
constexpr size_t kFlatLogEvery = 100;
// Steps up when the server cannot go to its root directly.
constexpr int kMaxBrowseUp = 4097;
// The private validation group.
constexpr DWORD kBrowseGroupRateMs = 3000;

// What the browse connection takes from its device (copied: the device may be edited meanwhile).
struct BrowseSettings {
    std::string node;
    std::string da_progid, da_clsid, ae_progid;
    bool diff_user = false;
    std::string account, domain, password;  // password in the clear, memory only
};
BrowseSettings BrowseSettingsOf(const IBaseDevice& device);

class CRSOPCLinker final : public CBrowseLinkerBase {
  public:
    // browse_connect resolves the class id from the ProgID on this computer, else from the CLSID
    // text (as the run-time link resolves it); the shutdown handler hears the server ask its
    // clients to go. Item ids and access paths come from the server's browse interface;
    // validation adds the items to the private group. The log source is " {<ProgID>}".
    explicit CRSOPCLinker(BrowseSettings settings);
    // Disconnects on its thread and ends it.
    ~CRSOPCLinker() override;
    CRSOPCLinker(const CRSOPCLinker&) = delete;
    CRSOPCLinker& operator=(const CRSOPCLinker&) = delete;

  private:
    void ThreadMain() override;

    // On the connection's thread.
    int Connect() override;
    bool CreateServer();
    bool AddValidateGroup();
    void Close() override;
    int Query(CFXBranch& branch, const BrowseFilter& filter) override;
    void QueryFlat(CFXBranch& branch, const BrowseFilter& filter);
    void QueryHierarchical(CFXBranch& branch, const BrowseFilter& filter);
    HRESULT GoToRoot();
    int PositionAt(const std::string& path);
    int Resolve(const std::vector<CFXLeaf*>& leaves, IBrowseProgress* progress) override;
    void ReadAccessPaths(CFXLeaf& leaf);
    int Validate(const std::vector<CFXLeaf*>& leaves) override;
    void OnShutdownRequest();
    HRESULT SetProxySecurity(IUnknown* itf);

    const BrowseSettings settings_;

    // Connection's thread only.
    DaConnection da_;
    ComPtr<IOPCServer> server_;
    ComPtr<IOPCBrowseServerAddressSpace> browse_;
    ComPtr<IConnectionPointContainer> container_;
    ComPtr<CBrowseShutdownSink> shutdown_sink_;
    DWORD shutdown_cookie_ = 0;
    OPCHANDLE group_handle_ = 0;
    ComPtr<IOPCItemMgt> item_mgt_;
};

}  // namespace kestrel
