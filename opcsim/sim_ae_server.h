/*
 * Declares the AE server object and the event subscription it creates. Both hold the shared engine
 * and the apartment that their callbacks are queued on. Both defer Offers to the engine, so an
 * interface withheld there disappears from both.
 */
#pragma once
// The alarms-and-events side of the simulation server: the AE server object (also reached
// through the DA server object) and its event subscriptions.
#include <memory>
#include <vector>

#include "kestrel/opc/connection_point.h"
#include "kestrel/opc/opc_ae.h"
#include "opcsim/sim_engine.h"

namespace opcsim {

class SimAeServer final : public ComObject<IOPCEventServer> {
  public:
    SimAeServer(std::shared_ptr<SimEngine> engine, ApartmentPtr apartment);

    HRESULT GetStatus(OPCEVENTSERVERSTATUS* pEventServerStatus) override;
    HRESULT CreateEventSubscription(BOOL bActive, DWORD dwBufferTime, DWORD dwMaxSize,
                                    OPCHANDLE hClientSubscription, const IID& riid, void** ppUnk,
                                    DWORD* pdwRevisedBufferTime, DWORD* pdwRevisedMaxSize) override;
    HRESULT AckCondition(DWORD dwCount, const std::u16string& szAcknowledgerID,
                         const std::u16string& szComment, const std::u16string* pszSource,
                         const std::u16string* pszConditionName, const FILETIME* pftActiveTime,
                         const DWORD* pdwCookie, std::vector<HRESULT>* ppErrors) override;

  protected:
    // The engine decides which interfaces are answered; SimControl::Withhold edits the list it
    // uses.
    bool Offers(const IID& riid) const override { return engine_->Offers(riid); }

  private:
    const std::shared_ptr<SimEngine> engine_;
    const ApartmentPtr apartment_;
};

class SimEventSubscription final
    : public ComObject<IOPCEventSubscriptionMgt, IConnectionPointContainer> {
  public:
    SimEventSubscription(std::shared_ptr<SimEngine> engine, ApartmentPtr apartment, BOOL active,
                         OPCHANDLE hClientSubscription);

    // Under the engine lock: one OnEvent with all `events` to every sink, when active.
    void QueueEvents(const std::shared_ptr<const std::vector<ONEVENTSTRUCT>>& events);

    HRESULT SetState(const BOOL* pbActive, const DWORD* pdwBufferTime, const DWORD* pdwMaxSize,
                     OPCHANDLE hClientSubscription, DWORD* pdwRevisedBufferTime,
                     DWORD* pdwRevisedMaxSize) override;
    HRESULT GetState(BOOL* pbActive, DWORD* pdwBufferTime, DWORD* pdwMaxSize,
                     OPCHANDLE* phClientSubscription) override;
    HRESULT FindConnectionPoint(const IID& riid, IConnectionPoint** ppCP) override;

  protected:
    // Destruction comes only through releasing references, and it detaches the subscription from
    // the engine under the engine mutex.
    ~SimEventSubscription() override;
    bool Offers(const IID& riid) const override { return engine_->Offers(riid); }

  private:
    const std::shared_ptr<SimEngine> engine_;
    const ApartmentPtr apartment_;
    // Read by QueueEvents and written by SetState, both under the engine mutex.
    bool active_;
    OPCHANDLE client_handle_;
    // Stored and reported only; nothing in the delivery path reads it.
    DWORD buffer_time_ = 0;
    DWORD max_size_ = 0;
    // Sinks advised on this point are the receivers of every OnEvent this subscription queues.
    ComPtr<ConnectionPoint<IOPCEventSink>> event_point_;
};

}  // namespace opcsim
