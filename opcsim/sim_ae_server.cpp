/*
 * Implements the alarms-and-events server object and the event subscriptions it creates, both on
 * top of a shared SimEngine. Each client call except GetState and FindConnectionPoint first passes
 * engine_->Enter with its call name, and any answer other than S_OK is returned unchanged. A
 * subscription attaches itself to the engine when built and detaches when destroyed, both under
 * the engine mutex. The engine hands it event batches through QueueEvents, which posts delivery
 * through engine_->Queue for the subscription's apartment instead of calling sinks directly.
 */
#include "opcsim/sim_ae_server.h"

namespace opcsim {

SimAeServer::SimAeServer(std::shared_ptr<SimEngine> engine, ApartmentPtr apartment)
    : engine_(std::move(engine)), apartment_(std::move(apartment)) {}

HRESULT SimAeServer::GetStatus(OPCEVENTSERVERSTATUS* pEventServerStatus) {
    if (HRESULT hr = engine_->Enter("IOPCEventServer::GetStatus"); hr != S_OK) return hr;
    return engine_->AeStatus(pEventServerStatus);
}

HRESULT SimAeServer::CreateEventSubscription(BOOL bActive, DWORD dwBufferTime, DWORD dwMaxSize,
                                             OPCHANDLE hClientSubscription, const IID& riid,
                                             void** ppUnk, DWORD* pdwRevisedBufferTime,
                                             DWORD* pdwRevisedMaxSize) {
    if (HRESULT hr = engine_->Enter("IOPCEventServer::CreateEventSubscription"); hr != S_OK)
        return hr;
    if (!ppUnk || !pdwRevisedBufferTime || !pdwRevisedMaxSize) return E_INVALIDARG;
    // The subscription attaches itself to the engine inside its constructor, before QueryInterface
    // runs.
    auto sub = MakeCom<SimEventSubscription>(engine_, apartment_, bActive, hClientSubscription);
    *pdwRevisedBufferTime = dwBufferTime;
    *pdwRevisedMaxSize = dwMaxSize;
    return sub->QueryInterface(riid, ppUnk);
}

HRESULT SimAeServer::AckCondition(DWORD dwCount, const std::u16string& szAcknowledgerID,
                                  const std::u16string& szComment, const std::u16string* pszSource,
                                  const std::u16string* pszConditionName,
                                  const FILETIME* pftActiveTime, const DWORD* pdwCookie,
                                  std::vector<HRESULT>* ppErrors) {
    if (HRESULT hr = engine_->Enter("IOPCEventServer::AckCondition"); hr != S_OK) return hr;
    return engine_->Ack(dwCount, szAcknowledgerID, szComment, pszSource, pszConditionName,
                        pftActiveTime, pdwCookie, ppErrors);
}

SimEventSubscription::SimEventSubscription(std::shared_ptr<SimEngine> engine,
                                           ApartmentPtr apartment, BOOL active,
                                           OPCHANDLE hClientSubscription)
    : engine_(std::move(engine)),
      apartment_(std::move(apartment)),
      active_(active != FALSE),
      client_handle_(hClientSubscription),
      event_point_(MakeCom<ConnectionPoint<IOPCEventSink>>()) {
    // Attach and Detach both run under the engine mutex, the same lock that SetState and GetState
    // take for this object's fields.
    std::lock_guard lock(engine_->mutex());
    engine_->Attach(this);
}

SimEventSubscription::~SimEventSubscription() {
    std::lock_guard lock(engine_->mutex());
    engine_->Detach(this);
}

void SimEventSubscription::QueueEvents(
    const std::shared_ptr<const std::vector<ONEVENTSTRUCT>>& events) {
    // Inactive subscriptions and empty batches queue nothing.
    if (!active_ || events->empty()) return;
    auto sinks = event_point_->Sinks();
    if (sinks.empty()) return;
    // The handle is copied now, so a later SetState does not change a delivery already queued. The
    // batch stays alive through the shared pointer the lambda holds.
    const OPCHANDLE handle = client_handle_;
    engine_->Queue(apartment_, [sinks = std::move(sinks), events, handle] {
        for (const auto& s : sinks) {
            // Both flags are FALSE because these are live events, not part of a refresh.
            s->OnEvent(handle, FALSE, FALSE, static_cast<DWORD>(events->size()), events->data());
        }
    });
}

HRESULT SimEventSubscription::SetState(const BOOL* pbActive, const DWORD* pdwBufferTime,
                                       const DWORD* pdwMaxSize, OPCHANDLE hClientSubscription,
                                       DWORD* pdwRevisedBufferTime, DWORD* pdwRevisedMaxSize) {
    if (HRESULT hr = engine_->Enter("IOPCEventSubscriptionMgt::SetState"); hr != S_OK) return hr;
    // hClientSubscription always replaces the stored handle, while active, buffer time and size
    // change only when their pointer is non-null. The revised values are the stored ones.
    if (!pdwRevisedBufferTime || !pdwRevisedMaxSize) return E_INVALIDARG;
    std::lock_guard lock(engine_->mutex());
    if (pbActive) active_ = *pbActive != FALSE;
    if (pdwBufferTime) buffer_time_ = *pdwBufferTime;
    if (pdwMaxSize) max_size_ = *pdwMaxSize;
    client_handle_ = hClientSubscription;
    *pdwRevisedBufferTime = buffer_time_;
    *pdwRevisedMaxSize = max_size_;
    return S_OK;
}

HRESULT SimEventSubscription::GetState(BOOL* pbActive, DWORD* pdwBufferTime, DWORD* pdwMaxSize,
                                       OPCHANDLE* phClientSubscription) {
    // No Enter call comes first, so no call name reaches the engine for GetState.
    if (!pbActive || !pdwBufferTime || !pdwMaxSize || !phClientSubscription) return E_INVALIDARG;
    std::lock_guard lock(engine_->mutex());
    *pbActive = active_ ? TRUE : FALSE;
    *pdwBufferTime = buffer_time_;
    *pdwMaxSize = max_size_;
    *phClientSubscription = client_handle_;
    return S_OK;
}

HRESULT SimEventSubscription::FindConnectionPoint(const IID& riid, IConnectionPoint** ppCP) {
    if (!ppCP) return E_INVALIDARG;
    *ppCP = nullptr;
    // Only the event sink interface has a connection point here.
    if (riid != IOPCEventSink::iid) return CONNECT_E_NOCONNECTION;
    // AddRef comes before the raw pointer is handed out, and the caller owns that reference.
    event_point_->AddRef();
    *ppCP = event_point_.Get();
    return S_OK;
}

}  // namespace opcsim
