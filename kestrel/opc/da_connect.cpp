/*
 * Resolves a DA server's class id and creates the server, locally or on a remote node under
 * another account's identity, asking for eight interfaces at once. SetEndpoint must run first: it
 * fixes remote_, diff_user_ and identity_, which Create, SecureRequests and SetProxySecurity then
 * read. CreateServer fills requests_ from kServerRequests, so each slot's index is its DaRequest
 * value. Get and RequestResult read those slots until Release or a failed creation clears them.
 */
#include "kestrel/opc/da_connect.h"

#include <iterator>

#include "common/text_codec.h"
#include "kestrel/opc/connection_point.h"
#include "kestrel/opc/opc_ae.h"

namespace kestrel {

namespace {

// The order must match DaRequest, because CreateServer puts entry i in requests_[i] and callers
// read slots by enumerator, so requests_[kDaEventServer] holds the IOPCEventServer request.
const IID* const kServerRequests[kDaRequestCount] = {&IOPCServer::iid,
                                                     &IOPCCommon::iid,
                                                     &IConnectionPointContainer::iid,
                                                     &IOPCItemProperties::iid,
                                                     &IOPCBrowseServerAddressSpace::iid,
                                                     &IOPCServerPublicGroups::iid,
                                                     &IPersistFile::iid,
                                                     &IOPCEventServer::iid};

}  // namespace

bool ResolveClassId(const std::string& progid, const std::string& clsid_text, CLSID* clsid) {
    // The ProgID is tried first; the CLSID text is used only when the ProgID is empty or its
    // lookup fails, and both empty gives false.
    if (!progid.empty() && SUCCEEDED(CLSIDFromProgID(Utf8ToUtf16(progid), clsid))) return true;
    return !clsid_text.empty() && SUCCEEDED(CLSIDFromString(Utf8ToUtf16(clsid_text), clsid));
}

void DaConnection::SetEndpoint(const DaEndpointSettings& settings) {
    // Local or remote depends only on the node name, so a node IsLocalNode accepts uses the local
    // class context even with diff_user set.
    remote_ = !IsLocalNode(Utf8ToUtf16(settings.node));
    diff_user_ = settings.diff_user;
    identity_.Set(Utf8ToUtf16(settings.node), Utf8ToUtf16(settings.account),
                  Utf8ToUtf16(settings.domain), Utf8ToUtf16(settings.password), settings.diff_user);
}

HRESULT DaConnection::Create(const CLSID& clsid, DWORD count, MULTI_QI* requests) const {
    // Only remote creation passes identity_.server, carrying the node and the credentials with the
    // request.
    return remote_ ? CoCreateInstanceEx(clsid, nullptr, CLSCTX_REMOTE_SERVER, &identity_.server,
                                        count, requests)
                   : CoCreateInstanceEx(clsid, nullptr, CLSCTX_SERVER, nullptr, count, requests);
}

DaConnectFailure DaConnection::CreateServer(const CLSID& clsid, HRESULT* result) {
    // Replaces every slot with an empty MULTI_QI before the new requests are filled.
    requests_.assign(std::size(kServerRequests), MULTI_QI{});
    for (size_t i = 0; i < requests_.size(); ++i) requests_[i].pIID = kServerRequests[i];
    *result = Create(clsid, static_cast<DWORD>(requests_.size()), requests_.data());
    if (FAILED(*result)) {
        requests_.clear();
        return DaConnectFailure::kCreate;
    }
    // Creation can succeed with only some interfaces; only a missing IOPCServer fails here, and
    // the other slots keep their own hr.
    if (FAILED(requests_[kDaServer].hr)) {
        *result = requests_[kDaServer].hr;
        requests_.clear();
        return DaConnectFailure::kServerInterface;
    }
    return DaConnectFailure::kNone;
}

std::vector<HRESULT> DaConnection::SecureRequests() const {
    std::vector<HRESULT> failed;
    // Nothing is set locally or for the same user; an empty vector means no failures.
    if (!remote_ || !diff_user_) return failed;
    for (const MULTI_QI& qi : requests_) {
        if (FAILED(qi.hr) || !qi.pItf) continue;
        if (const HRESULT hr = SetProxySecurity(qi.pItf.Get()); FAILED(hr)) failed.push_back(hr);
    }
    return failed;
}

HRESULT DaConnection::SetProxySecurity(IUnknown* itf) const {
    // For the same user the proxy keeps its defaults, and this reports success.
    if (!diff_user_) return S_OK;
    return CoSetProxyBlanket(itf, identity_.auth);
}

}  // namespace kestrel
