#pragma once
// The client-side callback objects of a link: the shutdown sink on the DA server, the event sink
// on the AE subscription and the data callback on each OPC group. They run on the link thread
// (the apartment posts every callback there) and forget their link when it releases them, so a
// callback that was already queued does nothing.
#include "kestrel/opc/com_object.h"
#include "kestrel/opc/connection_point.h"
#include "kestrel/opc/opc_ae.h"
#include "kestrel/opc/opc_da.h"

namespace kestrel {

class CRxLinkThread;
class CRxLinkGroup;

class COPCShutdownSink final : public ComObject<IOPCShutdown> {
  public:
    explicit COPCShutdownSink(CRxLinkThread* link) : link_(link) {}
    void Detach() { link_ = nullptr; }
    HRESULT ShutdownRequest(const std::u16string& szReason) override;

  private:
    CRxLinkThread* link_;
};

class COPCEventSink final : public ComObject<IOPCEventSink> {
  public:
    explicit COPCEventSink(CRxLinkThread* link) : link_(link) {}
    void Detach() { link_ = nullptr; }
    HRESULT OnEvent(OPCHANDLE hClientSubscription, BOOL bRefresh, BOOL bLastRefresh, DWORD dwCount,
                    const ONEVENTSTRUCT* pEvents) override;

  private:
    CRxLinkThread* link_;
};

class COPCDataCallback final : public ComObject<IOPCDataCallback> {
  public:
    explicit COPCDataCallback(CRxLinkGroup* group) : group_(group) {}
    void Detach() { group_ = nullptr; }

    HRESULT OnDataChange(DWORD dwTransid, OPCHANDLE hGroup, HRESULT hrMasterquality,
                         HRESULT hrMastererror, DWORD dwCount, const OPCHANDLE* phClientItems,
                         const VARIANT* pvValues, const WORD* pwQualities,
                         const FILETIME* pftTimeStamps, const HRESULT* pErrors) override;
    HRESULT OnReadComplete(DWORD dwTransid, OPCHANDLE hGroup, HRESULT hrMasterquality,
                           HRESULT hrMastererror, DWORD dwCount, const OPCHANDLE* phClientItems,
                           const VARIANT* pvValues, const WORD* pwQualities,
                           const FILETIME* pftTimeStamps, const HRESULT* pErrors) override;
    HRESULT OnWriteComplete(DWORD dwTransid, OPCHANDLE hGroup, HRESULT hrMastererr, DWORD dwCount,
                            const OPCHANDLE* pClienthandles, const HRESULT* pErrors) override;
    HRESULT OnCancelComplete(DWORD, OPCHANDLE) override { return S_OK; }

  private:
    CRxLinkGroup* group_;
};

}  // namespace kestrel
