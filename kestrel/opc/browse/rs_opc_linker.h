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

class CRSOPCLinker final : public IBrowseLinker {
  public:
    explicit CRSOPCLinker(BrowseSettings settings);
    // Disconnects on its thread and ends it.
    ~CRSOPCLinker() override;
    CRSOPCLinker(const CRSOPCLinker&) = delete;
    CRSOPCLinker& operator=(const CRSOPCLinker&) = delete;

    void SetStatusLine(std::function<void(const std::string&)> status) override;
    // Called when the server asks its clients to go.
    void SetShutdownHandler(std::function<void()> on_shutdown) override;

    // The class id is the ProgID's on this computer, else the CLSID text's (as the run-time link
    // resolves it).
    std::future<int> browse_connect() override;
    std::string connect_failure() const override;
    std::future<void> disconnect() override;
    std::future<int> browse_query(CFXBranch& branch, BrowseFilter filter) override;
    // Item ids and access paths come from the server's browse interface; validation adds the
    // items to the private group.
    std::future<int> resolve_items(std::vector<CFXLeaf*> leaves,
                                   IBrowseProgress* progress) override;
    std::future<int> validate_items(std::vector<CFXLeaf*> leaves,
                                    std::shared_ptr<const void> owner = nullptr) override;
    std::future<int> get_point_properties(CFXBranch& branch, bool all_pages, std::string device_dir,
                                          IBrowseProgress* progress) override;

    bool connected() const override { return connected_.load(); }
    // " {<ProgID>}".
    const std::string& log_source() const override { return log_source_; }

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
