/*
 * Implements the simulated server's OPC data-access interfaces and also exposes that server's
 * alarms-and-events interface, whose three calls are passed straight through to the owned ae_
 * object. Its state sits beside a shared SimEngine: groups are kept in a map keyed by server
 * handle, and the browse position is a list of strings. The comments mark both as guarded by the
 * engine lock. Interface availability is left to the engine's Offers, and shutdown notices leave
 * through shutdown_point_ when the engine calls QueueShutdown.
 */
#pragma once
// The data-access server object of the simulation: groups, status, browse, item properties, the
// shutdown connection point, and the AE interface of the same server.
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "kestrel/opc/connection_point.h"
#include "kestrel/opc/opc_ae.h"
#include "opcsim/sim_ae_server.h"
#include "opcsim/sim_engine.h"
#include "opcsim/sim_group.h"

namespace opcsim {

// Offers is overridden below to defer to the engine, so the set of interfaces answered can change
// while the object is alive.
class SimDaServer final
    : public ComObject<IOPCServer, IOPCCommon, IConnectionPointContainer, IOPCItemProperties,
                       IOPCBrowseServerAddressSpace, IOPCEventServer> {
  public:
    // The engine is held through a shared_ptr, so it stays alive at least as long as this server;
    // the apartment is kept for the server's lifetime.
    SimDaServer(std::shared_ptr<SimEngine> engine, ApartmentPtr apartment);

    // Under the engine lock: ShutdownRequest to every advised sink.
    void QueueShutdown(const std::u16string& reason);

    // IOPCServer
    HRESULT AddGroup(const std::u16string& szName, BOOL bActive, DWORD dwRequestedUpdateRate,
                     OPCHANDLE hClientGroup, const int32_t* pTimeBias,
                     const float* pPercentDeadband, LCID dwLCID, OPCHANDLE* phServerGroup,
                     DWORD* pRevisedUpdateRate, const IID& riid, void** ppUnk) override;
    // IOPCServer form of GetErrorString, which takes an explicit locale; the IOPCCommon form below
    // takes none.
    HRESULT GetErrorString(HRESULT dwError, LCID dwLocale, std::u16string* pString) override;
    HRESULT GetGroupByName(const std::u16string& szName, const IID& riid, void** ppUnk) override;
    HRESULT GetStatus(OPCSERVERSTATUS* pServerStatus) override;
    HRESULT RemoveGroup(OPCHANDLE hServerGroup, BOOL bForce) override;
    HRESULT CreateGroupEnumerator(OPCENUMSCOPE dwScope,
                                  std::vector<ComPtr<IUnknown>>* groups) override;
    // IOPCCommon
    HRESULT SetLocaleID(LCID dwLcid) override;
    HRESULT GetLocaleID(LCID* pdwLcid) override;
    // IOPCCommon form, with no locale argument.
    HRESULT GetErrorString(HRESULT dwError, std::u16string* ppString) override;
    HRESULT SetClientName(const std::u16string& szName) override;
    // IConnectionPointContainer
    HRESULT FindConnectionPoint(const IID& riid, IConnectionPoint** ppCP) override;
    // IOPCItemProperties
    HRESULT QueryAvailableProperties(const std::u16string& szItemID,
                                     std::vector<DWORD>* ppPropertyIDs,
                                     std::vector<std::u16string>* ppDescriptions,
                                     std::vector<VARTYPE>* ppvtDataTypes) override;
    HRESULT GetItemProperties(const std::u16string& szItemID, DWORD dwCount,
                              const DWORD* pdwPropertyIDs, std::vector<VARIANT>* ppvData,
                              std::vector<HRESULT>* ppErrors) override;
    HRESULT LookupItemIDs(const std::u16string& szItemID, DWORD dwCount,
                          const DWORD* pdwPropertyIDs, std::vector<std::u16string>* ppszNewItemIDs,
                          std::vector<HRESULT>* ppErrors) override;
    // IOPCBrowseServerAddressSpace
    HRESULT QueryOrganization(OPCNAMESPACETYPE* pNameSpaceType) override;
    HRESULT ChangeBrowsePosition(OPCBROWSEDIRECTION dwBrowseDirection,
                                 const std::u16string& szString) override;
    HRESULT BrowseOPCItemIDs(OPCBROWSETYPE dwBrowseFilterType,
                             const std::u16string& szFilterCriteria, VARTYPE vtDataTypeFilter,
                             DWORD dwAccessRightsFilter,
                             ComPtr<IEnumString>* ppIEnumString) override;
    HRESULT GetItemID(const std::u16string& szItemDataID, std::u16string* szItemID) override;
    HRESULT BrowseAccessPaths(const std::u16string& szItemID,
                              ComPtr<IEnumString>* ppIEnumString) override;
    // IOPCEventServer (the same server's alarms and events)
    HRESULT GetStatus(OPCEVENTSERVERSTATUS* pEventServerStatus) override {
        // Forwarded to ae_; it overloads the data-access GetStatus by argument type only.
        return ae_->GetStatus(pEventServerStatus);
    }
    HRESULT CreateEventSubscription(BOOL bActive, DWORD dwBufferTime, DWORD dwMaxSize,
                                    OPCHANDLE hClientSubscription, const IID& riid, void** ppUnk,
                                    DWORD* pdwRevisedBufferTime,
                                    DWORD* pdwRevisedMaxSize) override {
        // Subscriptions are created by ae_, not by this object, so the event subscription is owned
        // on the AE side.
        return ae_->CreateEventSubscription(bActive, dwBufferTime, dwMaxSize, hClientSubscription,
                                            riid, ppUnk, pdwRevisedBufferTime, pdwRevisedMaxSize);
    }
    HRESULT AckCondition(DWORD dwCount, const std::u16string& szAcknowledgerID,
                         const std::u16string& szComment, const std::u16string* pszSource,
                         const std::u16string* pszConditionName, const FILETIME* pftActiveTime,
                         const DWORD* pdwCookie, std::vector<HRESULT>* ppErrors) override {
        // Passed through unchanged, including the parallel arrays of dwCount entries.
        return ae_->AckCondition(dwCount, szAcknowledgerID, szComment, pszSource, pszConditionName,
                                 pftActiveTime, pdwCookie, ppErrors);
    }

  protected:
    // Protected, so the object cannot be deleted directly and is released through its COM
    // reference count.
    ~SimDaServer() override;
    // Consults the engine's withheld-interface list, which takes the engine mutex.
    bool Offers(const IID& riid) const override { return engine_->Offers(riid); }

  private:
    // Shared with other engine users; the pointer is const, but the engine itself is not.
    const std::shared_ptr<SimEngine> engine_;
    const ApartmentPtr apartment_;
    const ComPtr<SimAeServer> ae_;
    // The connection point that IOPCShutdown sinks advise on; QueueShutdown uses it to reach every
    // advised sink.
    const ComPtr<ConnectionPoint<IOPCShutdown>> shutdown_point_;
    // Keyed by the server group handle handed to clients.
    std::map<OPCHANDLE, ComPtr<SimGroup>> groups_;  // under the engine lock
    // Starts at 0 for a new server.
    OPCHANDLE last_group_handle_ = 0;
    // Holds 0 until SetLocaleID stores a value.
    LCID locale_ = 0;
    // The current browse position held as a list of strings, changed by ChangeBrowsePosition.
    std::vector<std::string> browse_position_;  // under the engine lock
};

}  // namespace opcsim
