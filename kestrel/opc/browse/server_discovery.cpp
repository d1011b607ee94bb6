/*
 * Lists the OPC servers of one category on a node into a mutex-guarded list that other threads may
 * read while a refresh appends to it. refresh_server_list empties the list and picks the category
 * from the request's kind. It then creates the node's server browser, with credentials only when
 * asked, and walks the category's class ids in batches, appending one entry per class whose
 * details can be read. start_server_list_refresh runs the same on a thread of its own and holds
 * the list by reference until its future is ready.
 */
#include "kestrel/opc/browse/server_discovery.h"

#include <future>

#include "common/text_codec.h"
#include "kestrel/opc/class_registry.h"
#include "kestrel/opc/opc_enum.h"

namespace kestrel {

// The old entries are swapped into a local declared before the lock, so they are destroyed only
// after the lock is released.
void COPCServerInfoMgr::Clear() {
    std::vector<COPCServerInfo> gone;
    std::lock_guard lock(mu_);
    gone.swap(entries_);
}

void COPCServerInfoMgr::Append(COPCServerInfo info) {
    std::lock_guard lock(mu_);
    entries_.push_back(std::move(info));
}

// Returns a copy made under the lock, so a caller can read it while a refresh is still appending.
std::vector<COPCServerInfo> COPCServerInfoMgr::Entries() const {
    std::lock_guard lock(mu_);
    return entries_;
}

size_t COPCServerInfoMgr::Size() const {
    std::lock_guard lock(mu_);
    return entries_.size();
}

HRESULT refresh_server_list(COPCServerInfoMgr& list, const ServerListRequest& request) {
    // The list is emptied before the kind is checked, so an unknown kind also leaves it empty.
    list.Clear();
    CATID category;
    if (request.kind == kServerKindDa) {
        category = CATID_OPCDAServer20;
    } else if (request.kind == kServerKindAe) {
        category = CATID_OPCAEServer10;
    } else {
        return E_INVALIDARG;
    }

    const COAUTHIDENTITY identity{Utf8ToUtf16(request.account), std::u16string(),
                                  Utf8ToUtf16(request.password), SEC_WINNT_AUTH_IDENTITY_UNICODE};
    const COAUTHINFO auth{RPC_C_AUTHN_WINNT,
                          RPC_C_AUTHZ_NONE,
                          std::u16string(),
                          RPC_C_AUTHN_LEVEL_CONNECT,
                          RPC_C_IMP_LEVEL_IMPERSONATE,
                          &identity,
                          0};
    // Authentication info is attached only for diff_user; otherwise none is passed and the account
    // and password are not used.
    const COSERVERINFO server{Utf8ToUtf16(request.node), request.diff_user ? &auth : nullptr};
    MULTI_QI qi;
    qi.pIID = &IOPCServerList::iid;
    HRESULT hr = CoCreateInstanceEx(CLSID_OpcServerList, nullptr, CLSCTX_SERVER, &server, 1, &qi);
    // The call and the single requested interface can fail separately, so qi.hr counts only once
    // the call itself succeeded.
    if (SUCCEEDED(hr)) hr = qi.hr;
    ComPtr<IOPCServerList> browser = MultiQiAs<IOPCServerList>(qi);
    // A success that yields no pointer is still a failure, reported as E_NOINTERFACE.
    if (FAILED(hr) || !browser) return FAILED(hr) ? hr : E_NOINTERFACE;
    if (request.diff_user) CoSetProxyBlanket(browser.Get(), auth);

    ComPtr<IEnumGUID> classes;
    // The one category is both the implemented and the required category, so only its classes are
    // listed.
    hr = browser->EnumClassesOfCategories(1, &category, 1, &category, &classes);
    if (FAILED(hr) || !classes) return FAILED(hr) ? hr : E_FAIL;
    while (true) {
        std::vector<GUID> batch;
        hr = classes->Next(kServerListBatch, &batch);
        if (FAILED(hr)) break;
        for (const CLSID& clsid : batch) {
            std::u16string progid, user_type;
            if (FAILED(browser->GetClassDetails(clsid, &progid, &user_type))) continue;
            COPCServerInfo info;
            info.description = Utf16ToUtf8(user_type);
            info.node = request.node;
            info.progid = Utf16ToUtf8(progid);
            info.clsid_text = Utf16ToUtf8(StringFromCLSID(clsid));
            info.clsid = clsid;
            list.Append(std::move(info));
        }
        // The loop ends on a failed Next, a result other than S_OK or an empty batch; a short last
        // batch is appended first, and a failed Next still returns S_OK with what was gathered.
        if (hr != S_OK || batch.empty()) break;
    }
    return S_OK;
}

std::future<HRESULT> start_server_list_refresh(COPCServerInfoMgr& list, ServerListRequest request) {
    // The list is captured by reference and the request is moved in, so the caller must keep the
    // list alive until the future is ready.
    return std::async(std::launch::async, [&list, request = std::move(request)] {
        return refresh_server_list(list, request);
    });
}

}  // namespace kestrel
