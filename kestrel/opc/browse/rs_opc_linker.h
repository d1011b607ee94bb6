#pragma once
// CRSOPCLinker: the browse connection of one edit device, apart from the run-time link. It holds
// the device's DA server with its browse interface and a private group used only to validate
// items, and makes every OPC call on a thread of its own (its apartment: the server's shutdown
// request arrives there too), so no window ever waits on a server.
//
// Each operation is posted to that thread and answers through a future. A branch or leaves handed
// to an operation belong to it until its future is ready; the caller touches them only after.
#include <atomic>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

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

// Results of the browse operations.
constexpr int kBrowseNotSupported = -1;
constexpr int kBrowseOrganizationFailed = -2;
constexpr int kBrowseConnectFailed = -3;
constexpr int kBrowseCancelled = -10;
constexpr int kBrowseBadPosition = -104;
constexpr int kBrowseNoValidateGroup = -201;

// Names are fetched from an enumerator this many at a time.
constexpr uint32_t kBrowseBatch = 1024;
// A query takes at most this many names: a server that never ends its list cannot use up memory.
constexpr size_t kMaxQueryNames = size_t{1} << 21;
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

class CRSOPCLinker {
  public:
    explicit CRSOPCLinker(BrowseSettings settings);
    // Disconnects on its thread and ends it.
    ~CRSOPCLinker();
    CRSOPCLinker(const CRSOPCLinker&) = delete;
    CRSOPCLinker& operator=(const CRSOPCLinker&) = delete;

    // Receives every message as the window's status line ("%02d:%02d:%02d %03d <text>"), and the
    // news that the server asked its clients to go (the connection is closed by then). Both are
    // called on the connection's thread. Set them before the first operation.
    void SetStatusLine(std::function<void(const std::string&)> status);
    void SetShutdownHandler(std::function<void()> on_shutdown);

    // 0 or kBrowseConnectFailed. The class id is the ProgID's on this computer, else the CLSID
    // text's (as the run-time link resolves it).
    std::future<int> browse_connect();
    // Why the last browse_connect failed, as it was logged; empty after a success. Read it once
    // that future is ready.
    std::string connect_failure() const;
    // Closes the connection (nothing when there is none).
    std::future<void> disconnect();
    // Fills `branch` as `filter` asks; with neither leaves nor branches wanted it only positions
    // the server on the branch. 0 or a negative code.
    std::future<int> browse_query(CFXBranch& branch, BrowseFilter filter);
    // Item ids and access paths of the leaves without an item id, then validates those.
    // 0, kBrowseNotSupported, or kBrowseCancelled when the user stopped it.
    std::future<int> resolve_items(std::vector<CFXLeaf*> leaves, IBrowseProgress* progress);
    // 0 or kBrowseNoValidateGroup. `owner`, when given, is held until the job has run: whoever
    // owns the leaves may stop waiting for the result.
    std::future<int> validate_items(std::vector<CFXLeaf*> leaves,
                                    std::shared_ptr<const void> owner = nullptr);
    // "获取测点属性": resolve_items for the current page or page by page for all pages, then
    // writes the tree to "<device_dir>/tree.dat". The branch must have been paged.
    std::future<int> get_point_properties(CFXBranch& branch, bool all_pages, std::string device_dir,
                                          IBrowseProgress* progress);

    bool connected() const { return connected_.load(); }
    // " {<ProgID>}": the source of this connection's log records.
    const std::string& log_source() const { return log_source_; }

  private:
    template <class F>
    auto Run(F work) -> std::future<decltype(work())>;
    void ThreadMain();

    // On the connection's thread.
    int Connect();
    bool CreateServer();
    bool AddValidateGroup();
    void Close();
    int Query(CFXBranch& branch, const BrowseFilter& filter);
    void QueryFlat(CFXBranch& branch, const BrowseFilter& filter);
    void QueryHierarchical(CFXBranch& branch, const BrowseFilter& filter);
    HRESULT GoToRoot();
    int PositionAt(const std::string& path);
    int Resolve(const std::vector<CFXLeaf*>& leaves, IBrowseProgress* progress);
    void ReadAccessPaths(CFXLeaf& leaf);
    int Validate(const std::vector<CFXLeaf*>& leaves);
    void OnShutdownRequest();
    HRESULT SetProxySecurity(IUnknown* itf);
    void Log(const std::string& text);
    // Logs why the connection could not be made and keeps it for connect_failure().
    void Fail(const std::string& reason);

    const BrowseSettings settings_;
    const std::string log_source_;
    mutable std::mutex handlers_mu_;
    std::function<void(const std::string&)> status_;
    std::function<void()> on_shutdown_;

    WorkQueue queue_;
    bool quit_ = false;  // connection's thread
    std::thread thread_;
    std::atomic<bool> connected_{false};

    std::string failure_;  // under handlers_mu_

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
