/*
 * Runs one device's OPC DA browse connection on its own thread. Connect creates the server, takes
 * its browse, server and connection-point interfaces, advises a shutdown sink and adds a private
 * group for validation. Close releases all of these and clears connected_, so the next Connect
 * builds them anew. Query moves the server's browse position to a branch and adds the names it
 * lists to the tree. Resolve moves to each leaf's branch to get its item id and access paths, then
 * hands the resolved leaves to Validate, which adds them to the private group and records type and
 * rights.
 */
#include "kestrel/opc/browse/rs_opc_linker.h"

#include <unordered_set>

#include "common/format.h"
#include "common/platform/secret_store.h"
#include "common/text_codec.h"
#include "common/time_parts.h"
#include "kestrel/core/log.h"
#include "kestrel/core/sys_clock.h"
#include "kestrel/opc/browse/tree_file.h"
#include "kestrel/opc/connection_point.h"
#include "kestrel/opc/hresult.h"
#include "kestrel/opc/link/rx_link_thread.h"
#include "kestrel/tagdb/base_model.h"

namespace kestrel {

// Closes the browse connection when the server asks its clients to go. Runs on the connection's
// thread (the apartment the server was created in).
class CBrowseShutdownSink final : public ComObject<IOPCShutdown> {
  public:
    explicit CBrowseShutdownSink(std::function<void()> on_request)
        : on_request_(std::move(on_request)) {}
    // Close calls this, so a shutdown request that arrives after closing no longer reaches the
    // linker.
    void Detach() { on_request_ = nullptr; }
    HRESULT ShutdownRequest(const std::u16string& /*szReason*/) override {
        // A copy: the request closes the connection, which detaches this sink meanwhile.
        const std::function<void()> request = on_request_;
        if (request) request();
        return S_OK;
    }

  private:
    std::function<void()> on_request_;
};

namespace {

// "a.b.c" gives "a", "b", "c"; a path without a dot gives one part; "a..b" gives an empty middle
// part.
std::vector<std::string> SplitPath(const std::string& path) {
    std::vector<std::string> parts;
    size_t start = 0;
    while (true) {
        const size_t dot = path.find('.', start);
        parts.push_back(path.substr(start, dot == std::string::npos ? dot : dot - start));
        if (dot == std::string::npos) return parts;
        start = dot + 1;
    }
}

// Calls `take` for each name of the enumerator, kBrowseBatch at a time, until it reports no more
// (or `limit` names were taken).
template <class Take>
void ForEachName(IEnumString* names, size_t limit, Take take) {
    size_t taken = 0;
    while (names && taken < limit) {
        std::vector<std::u16string> batch;
        const HRESULT hr = names->Next(kBrowseBatch, &batch);
        if (FAILED(hr)) return;
        for (const std::u16string& name : batch) {
            // taken counts names handed to `take`, so with limit 5 the sixth name returns, even
            // within a single batch of up to kBrowseBatch names.
            if (taken++ == limit) return;
            take(Utf16ToUtf8(name));
        }
        // Any success code other than S_OK, or an empty batch, means the enumerator gave its last
        // names.
        if (hr != S_OK || batch.empty()) return;
    }
}

}  // namespace

BrowseSettings BrowseSettingsOf(const IBaseDevice& device) {
    BrowseSettings s;
    s.node = device.node;
    s.da_progid = device.da_progid;
    s.da_clsid = device.da_clsid;
    s.ae_progid = device.ae_progid;
    s.diff_user = device.diff_user != 0;
    s.account = device.account;
    s.domain = device.domain;
    // A password that cannot be unprotected is cleared, so the connection uses an empty password
    // rather than partial output.
    if (platform::UnprotectSecret(device.password, s.password) != platform::kSecretOk)
        s.password.clear();
    return s;
}

CRSOPCLinker::CRSOPCLinker(BrowseSettings settings)
    : CBrowseLinkerBase(DeviceSourceText(settings.da_progid, settings.ae_progid)),
      settings_(std::move(settings)) {
    // The thread starts here, after settings_ is set, because the work it serves reads the
    // settings.
    StartThread();
}

CRSOPCLinker::~CRSOPCLinker() {
    // The thread is stopped in this destructor, before the members it uses (settings_, the COM
    // pointers, da_) are destroyed.
    StopThread();
}

void CRSOPCLinker::ThreadMain() {
    // Work the window posts and the callbacks of the server objects made here share one queue.
    ApartmentScope apartment(queue_.Poster());
    ServeQueue();
}

// ---- on the connection's thread ----

HRESULT CRSOPCLinker::SetProxySecurity(IUnknown* itf) {
    return da_.SetProxySecurity(itf);
}

int CRSOPCLinker::Connect() {
    // A call while already connected skips creation and only clears the last failure. Creation
    // stops at the first step that fails.
    if (!connected_ && CreateServer() && AddValidateGroup()) {
        Log("Connect success.");
        connected_ = true;
    }
    if (!connected_) {
        Log("Connect Failed");
        return kBrowseConnectFailed;
    }
    ClearFailure();
    Log("Connect OK.");
    return 0;
}

bool CRSOPCLinker::CreateServer() {
    da_.SetEndpoint({settings_.node, settings_.diff_user, settings_.account, settings_.domain,
                     settings_.password});
    // The ProgID is resolved as the run-time link resolves it, so a device that names only its
    // ProgID browses the same server it runs with.
    CLSID clsid = GUID_NULL;
    // The class id must resolve before anything is created; a remote node cannot be reached by
    // ProgID alone.
    if (!ResolveClassId(settings_.da_progid, settings_.da_clsid, &clsid)) {
        Fail("Failed. da classid error. remote node need clsid.");
        return false;
    }
    HRESULT hr = S_OK;
    switch (da_.CreateServer(clsid, &hr)) {
        case DaConnectFailure::kCreate:
            Fail(error_text(
                FormatText("CoCreateInstanceEx Failed, %s", settings_.da_progid.c_str()), hr));
            return false;
        case DaConnectFailure::kServerInterface:
            Fail(error_text("MultiQI:", hr));
            return false;
        case DaConnectFailure::kNone:
            break;
    }
    // The server's interfaces were already obtained here, so a missing browse interface must be
    // closed to release them.
    if (const HRESULT browse = da_.RequestResult(kDaBrowse); FAILED(browse)) {
        Fail(error_text("MultiQI:", browse));
        Close();
        return false;
    }
    // Each security request result is logged, failed or not, and none of them stops the
    // connection.
    for (const HRESULT sec : da_.SecureRequests()) Log(error_text("Access Set:", sec));
    server_ = da_.Get<IOPCServer>(kDaServer);
    browse_ = da_.Get<IOPCBrowseServerAddressSpace>(kDaBrowse);
    container_ = da_.Get<IConnectionPointContainer>(kDaContainer);

    // The shutdown sink is optional: without a container or connection point, or when Advise
    // fails, shutdown_cookie_ stays 0 and the connection still succeeds.
    if (container_) {
        ComPtr<IConnectionPoint> point;
        if (SUCCEEDED(container_->FindConnectionPoint(IOPCShutdown::iid,
                                                      point.ReleaseAndGetAddressOf()))) {
            shutdown_sink_ = MakeCom<CBrowseShutdownSink>([this] { OnShutdownRequest(); });
            DWORD cookie = 0;
            if (SUCCEEDED(point->Advise(shutdown_sink_.As<IUnknown>().Get(), &cookie)))
                shutdown_cookie_ = cookie;
        }
    }
    OPCSERVERSTATUS status;
    server_->GetStatus(&status);
    // Proxy security is set on each group the server already has.
    std::vector<ComPtr<IUnknown>> groups;
    if (SUCCEEDED(server_->CreateGroupEnumerator(OPC_ENUM_ALL, &groups))) {
        for (const auto& group : groups) SetProxySecurity(group.Get());
    }
    return true;
}

bool CRSOPCLinker::AddValidateGroup() {
    // The group is named after the current clock tick, for example "FSBrowseGroup12345".
    const std::string name = FormatText("FSBrowseGroup%u", CSysClock::Tick());
    const int32_t bias = 0;
    const float deadband = 0.0f;
    DWORD revised = 0;
    const HRESULT hr =
        server_->AddGroup(Utf8ToUtf16(name), TRUE, kBrowseGroupRateMs, 0, &bias, &deadband, 0,
                          &group_handle_, &revised, IOPCItemMgt::iid, item_mgt_.PutVoid());
    // Success needs both a success code and an item-management interface; otherwise the server
    // just created is closed.
    if (SUCCEEDED(hr) && item_mgt_) return true;
    Fail(FormatText("Add Group: %s failed. CODE:%X", name.c_str(), static_cast<unsigned>(hr)));
    Close();
    return false;
}

void CRSOPCLinker::Close() {
    connected_ = false;
    // The group is removed while server_ is still held, because removing it needs the server.
    if (item_mgt_ && server_) server_->RemoveGroup(group_handle_, TRUE);
    item_mgt_ = nullptr;
    group_handle_ = 0;
    UnadviseAt(container_.Get(), IOPCShutdown::iid, shutdown_cookie_);
    // The sink is detached before it is released, so a request already underway calls nothing.
    if (shutdown_sink_) shutdown_sink_->Detach();
    shutdown_sink_ = nullptr;
    container_ = nullptr;
    browse_ = nullptr;
    server_ = nullptr;
    da_.Release();
}

void CRSOPCLinker::OnShutdownRequest() {
    // The connection is closed before the handler runs, so the handler sees a closed linker.
    Close();
    if (const std::function<void()> handler = ShutdownHandler()) handler();
}

int CRSOPCLinker::Query(CFXBranch& branch, const BrowseFilter& filter) {
    if (!browse_) {
        Log("Browsing not supported");
        return kBrowseNotSupported;
    }
    OPCNAMESPACETYPE organization = OPC_NS_HIERARCHIAL;
    if (FAILED(browse_->QueryOrganization(&organization))) {
        Log("Query Organization Failed!");
        // Dropping browse_ makes every later Query and Resolve return kBrowseNotSupported until
        // the next Connect.
        browse_ = nullptr;
        return kBrowseOrganizationFailed;
    }
    if (organization != OPC_NS_HIERARCHIAL) {
        QueryFlat(branch, filter);
    } else {
        // A branch that cannot be reached lists nothing and returns the positioning code.
        if (const int at = PositionAt(branch.Path()); at != 0) return at;
        QueryHierarchical(branch, filter);
    }
    Log("Query Completed.");
    return 0;
}

void CRSOPCLinker::QueryFlat(CFXBranch& branch, const BrowseFilter& filter) {
    // A flat space has no branches; its leaves are listed only when asked for, so expanding a
    // branch whose leaves are there already does not list them twice.
    if (filter.want_branches) branch.flags |= kBranchBranchesLoaded;
    if (!filter.want_leaves) return;
    Log(FormatText("Query Flat... Filter=%s", filter.text.c_str()));
    ComPtr<IEnumString> names;
    const HRESULT hr =
        browse_->BrowseOPCItemIDs(OPC_FLAT, Utf8ToUtf16(filter.text), filter.data_type, 0, &names);
    if (FAILED(hr)) {
        Log(FormatText("按Flat模式查询点表...OPCSearchFlat Failed! Info=%s",
                       HresultMessage(hr).c_str()));
        return;
    }
    // The flag is set only after a successful listing, so a failed one can be tried again.
    branch.flags |= kBranchLeavesLoaded;
    std::unordered_set<std::string> known;
    for (const auto& leaf : branch.leaves) known.insert(leaf->name);
    size_t count = 0;
    ForEachName(names.Get(), kMaxQueryNames, [&](std::string name) {
        // The first name and every hundredth after it are logged: names 0, 100, 200 and so on.
        if (count++ % kFlatLogEvery == 0)
            Log(FormatText("按Flat模式查询点表...Tag:%s", name.c_str()));
        // Names already in the branch are skipped, so listing again adds only new ones.
        if (known.empty() || !known.count(name)) branch.AddLeaf(std::move(name));
    });
}

void CRSOPCLinker::QueryHierarchical(CFXBranch& branch, const BrowseFilter& filter) {
    if (filter.want_leaves) {
        ComPtr<IEnumString> names;
        if (SUCCEEDED(browse_->BrowseOPCItemIDs(OPC_LEAF, Utf8ToUtf16(filter.text),
                                                filter.data_type, filter.access_rights, &names))) {
            branch.flags |= kBranchLeavesLoaded;
            std::unordered_set<std::string> known;
            for (const auto& leaf : branch.leaves) known.insert(leaf->name);
            ForEachName(names.Get(), kMaxQueryNames, [&](std::string name) {
                if (known.empty() || !known.count(name)) branch.AddLeaf(std::move(name));
            });
        }
    }
    if (filter.want_branches) {
        ComPtr<IEnumString> names;
        // Branches are always listed with "*"; the filter text and data type apply to leaves only.
        if (SUCCEEDED(browse_->BrowseOPCItemIDs(OPC_BRANCH, u"*", VT_EMPTY, 0, &names))) {
            branch.flags |= kBranchBranchesLoaded;
            std::unordered_set<std::string> known;
            for (const auto& child : branch.branches) known.insert(child->name);
            ForEachName(names.Get(), kMaxQueryNames, [&](std::string name) {
                Log(FormatText("搜索Branch... %s", name.c_str()));
                if (known.empty() || !known.count(name)) branch.AddBranch(std::move(name));
            });
        }
    }
}

HRESULT CRSOPCLinker::GoToRoot() {
    // The result of the direct move is returned even when the walk up is used instead, and
    // PositionAt does not read it.
    HRESULT hr = browse_->ChangeBrowsePosition(OPC_BROWSE_TO, u"");
    if (SUCCEEDED(hr)) return hr;
    // Steps up until the server refuses, kMaxBrowseUp at most.
    for (int i = 0; i < kMaxBrowseUp; ++i) {
        if (FAILED(browse_->ChangeBrowsePosition(OPC_BROWSE_UP, u""))) break;
    }
    return hr;
}

int CRSOPCLinker::PositionAt(const std::string& path) {
    GoToRoot();
    if (path.empty()) return 0;
    HRESULT hr = S_OK;
    // "Dev.Sub" goes down into "Dev", then into "Sub", stopping at the first refusal.
    for (const std::string& part : SplitPath(path)) {
        hr = browse_->ChangeBrowsePosition(OPC_BROWSE_DOWN, Utf8ToUtf16(part));
        if (FAILED(hr)) break;
    }
    if (SUCCEEDED(hr)) return 0;
    // Some servers take a dotted path only as one name.
    Log(FormatText("OPCServer-Branch Pos.Err:%X Path:%s", static_cast<unsigned>(hr), path.c_str()));
    GoToRoot();
    hr = browse_->ChangeBrowsePosition(OPC_BROWSE_DOWN, Utf8ToUtf16(path));
    if (SUCCEEDED(hr)) return 0;
    Log(FormatText("OPCServer-Branch Pos.Err:%X Path:%s", static_cast<unsigned>(hr), path.c_str()));
    return kBrowseBadPosition;
}

// Returns kBrowseNotSupported without a browse interface, kBrowseCancelled when a stop was
// requested, else 0. Validate's own result is not passed on.
int CRSOPCLinker::Resolve(const std::vector<CFXLeaf*>& leaves, IBrowseProgress* progress) {
    if (!browse_) {
        Log("Browsing not supported");
        return kBrowseNotSupported;
    }
    OPCNAMESPACETYPE organization = OPC_NS_HIERARCHIAL;
    // If the organization cannot be read, the space is handled as flat: no positioning is done,
    // and GetItemID runs at the current position.
    const bool hierarchical =
        SUCCEEDED(browse_->QueryOrganization(&organization)) && organization == OPC_NS_HIERARCHIAL;
    // The server gives an item id for a browse name at its current position: stand on each
    // leaf's branch first.
    const CFXBranch* position = nullptr;
    bool at_branch = false;
    bool cancelled = false;
    std::vector<CFXLeaf*> resolved;
    size_t done = 0;
    for (CFXLeaf* leaf : leaves) {
        // done also counts leaves skipped for having an item id, so "Process: x / n" follows the
        // whole list, while status lines appear only for leaves that were tried.
        ++done;
        if (!leaf->item_id.empty()) continue;
        // The position is only changed when the parent differs from the last one: leaves of A, A,
        // B, A cost three moves. A branch that cannot be reached leaves at_branch false, and its
        // leaves fail without a GetItemID call.
        if (hierarchical && leaf->parent != position) {
            position = leaf->parent;
            at_branch = position && PositionAt(position->Path()) == 0;
        }
        std::u16string item_id;
        const bool ok = (!hierarchical || at_branch) &&
                        SUCCEEDED(browse_->GetItemID(Utf8ToUtf16(leaf->name), &item_id));
        if (ok) {
            leaf->item_id = Utf16ToUtf8(item_id);
            ReadAccessPaths(*leaf);
            resolved.push_back(leaf);
        }
        if (progress) {
            progress->AddStatus(FormatText("Get Real ItemID:%s Ret:%d  Process: %zu / %zu",
                                           leaf->name.c_str(), ok ? 1 : 0, done, leaves.size()));
            if (progress->StopRequested()) {
                cancelled = true;
                break;
            }
        }
    }
    // What was resolved before a stop is validated all the same: a leaf with an item id is not
    // resolved again, so it would otherwise stay unvalidated.
    if (progress) progress->AddStatus("Validate Begin....");
    Validate(resolved);
    if (progress) progress->AddStatus("Validate End.");
    // A stop breaks out after the current leaf's status line, leaving later leaves untouched.
    return cancelled ? kBrowseCancelled : 0;
}

void CRSOPCLinker::ReadAccessPaths(CFXLeaf& leaf) {
    ComPtr<IEnumString> paths;
    const HRESULT hr = browse_->BrowseAccessPaths(Utf8ToUtf16(leaf.item_id), &paths);
    if (FAILED(hr)) {
        // E_NOTIMPL means the server has no access paths; it is not logged.
        if (hr != E_NOTIMPL)
            Log(FormatText("%s >>>Branch.AccessPath... Failed. Err:%X", leaf.item_id.c_str(),
                           static_cast<unsigned>(hr)));
        return;
    }
    ForEachName(paths.Get(), kMaxQueryNames, [&](std::string path) {
        Log(FormatText("%s >>> Branch.AccessPath... %s", leaf.item_id.c_str(), path.c_str()));
        // Paths are appended; Resolve calls this only for a leaf that had no item id, so a leaf
        // does not collect them twice.
        leaf.access_paths.push_back(std::move(path));
    });
}

int CRSOPCLinker::Validate(const std::vector<CFXLeaf*>& leaves) {
    if (!item_mgt_) {
        Log("Invalid ValidateItems Object!");
        return kBrowseNoValidateGroup;
    }
    // An empty list makes no server call; without a group, kBrowseNoValidateGroup is returned
    // before this check.
    if (leaves.empty()) return 0;
    std::vector<OPCITEMDEF> defs(leaves.size());
    for (size_t i = 0; i < leaves.size(); ++i) {
        defs[i].szItemID = Utf8ToUtf16(leaves[i]->item_id);
        defs[i].bActive = TRUE;
        // The client handle is the leaf's index in `leaves`.
        defs[i].hClient = static_cast<OPCHANDLE>(i);
    }
    // Security is set on the group interface before each validation call.
    SetProxySecurity(item_mgt_.Get());
    std::vector<OPCITEMRESULT> results;
    std::vector<HRESULT> errors;
    const HRESULT hr = item_mgt_->ValidateItems(static_cast<DWORD>(defs.size()), defs.data(), FALSE,
                                                &results, &errors);
    // Per-item results are used only when the call succeeded and both arrays match the leaf count.
    // Otherwise every leaf is marked unvalidated and logged with the overall code.
    const bool per_item =
        SUCCEEDED(hr) && errors.size() == leaves.size() && results.size() == leaves.size();
    for (size_t i = 0; i < leaves.size(); ++i) {
        CFXLeaf& leaf = *leaves[i];
        if (per_item && SUCCEEDED(errors[i])) {
            leaf.validated = 1;
            leaf.data_type = results[i].vtCanonicalDataType;
            leaf.access_rights = static_cast<uint16_t>(results[i].dwAccessRights);
            continue;
        }
        leaf.validated = 0;
        if (per_item) {
            Log(FormatText("Failed to validate item %s (HR=%08X)", leaf.item_id.c_str(),
                           static_cast<unsigned>(errors[i])));
        } else {
            Log(FormatText("Failed to validate item %s (HR=%08X).", leaf.item_id.c_str(),
                           static_cast<unsigned>(hr)));
        }
    }
    // Item failures are recorded on the leaves, not in the return value.
    return 0;
}

}  // namespace kestrel
