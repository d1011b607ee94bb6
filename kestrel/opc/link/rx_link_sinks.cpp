/*
 * COM callback objects that forward server notifications into the link: shutdown requests and
 * alarm events go to the CRxLinkThread, data changes and read and write completions to the owning
 * CRxLinkGroup. Each returns S_OK to the server whether or not anything was forwarded, and a sink
 * whose link or group pointer is null drops the call.
 */
#include "kestrel/opc/link/rx_link_sinks.h"

#include "kestrel/opc/link/rx_link_group.h"
#include "kestrel/opc/link/rx_link_thread.h"

namespace kestrel {

HRESULT COPCShutdownSink::ShutdownRequest(const std::u16string& /*szReason*/) {
    // A shutdown request arriving while the link is already stopping is ignored.
    if (link_ && !link_->stopping()) link_->OnShutdownRequest();
    return S_OK;
}

HRESULT COPCEventSink::OnEvent(OPCHANDLE, BOOL, BOOL, DWORD dwCount, const ONEVENTSTRUCT* pEvents) {
    if (link_) link_->OnEvents(dwCount, pEvents);
    return S_OK;
}

// Data changes and read completions share OnValues; the flag selects the message the batch is
// handed over with.
HRESULT COPCDataCallback::OnDataChange(DWORD, OPCHANDLE, HRESULT, HRESULT, DWORD dwCount,
                                       const OPCHANDLE* phClientItems, const VARIANT* pvValues,
                                       const WORD* pwQualities, const FILETIME* pftTimeStamps,
                                       const HRESULT* pErrors) {
    if (group_)
        group_->OnValues(false, dwCount, phClientItems, pvValues, pwQualities, pftTimeStamps,
                         pErrors);
    return S_OK;
}

HRESULT COPCDataCallback::OnReadComplete(DWORD, OPCHANDLE, HRESULT, HRESULT, DWORD dwCount,
                                         const OPCHANDLE* phClientItems, const VARIANT* pvValues,
                                         const WORD* pwQualities, const FILETIME* pftTimeStamps,
                                         const HRESULT* pErrors) {
    if (group_)
        group_->OnValues(true, dwCount, phClientItems, pvValues, pwQualities, pftTimeStamps,
                         pErrors);
    return S_OK;
}

HRESULT COPCDataCallback::OnWriteComplete(DWORD dwTransid, OPCHANDLE, HRESULT, DWORD dwCount,
                                          const OPCHANDLE* pClienthandles, const HRESULT* pErrors) {
    // Write completions are handled by the link thread, which owns the write transactions, not by
    // the group.
    if (group_) group_->link().OnWriteComplete(dwTransid, dwCount, pClienthandles, pErrors);
    return S_OK;
}

}  // namespace kestrel
