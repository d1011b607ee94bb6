#pragma once
// A group of the simulation server: its items, sync and async I/O, and the data callback
// connection point. Its state is guarded by the engine's lock.
#include <memory>
#include <vector>

#include "kestrel/opc/connection_point.h"
#include "kestrel/opc/opc_da.h"
#include "opcsim/sim_engine.h"

namespace opcsim {

class SimGroup final
    : public ComObject<IOPCItemMgt, IOPCSyncIO, IOPCAsyncIO2, IConnectionPointContainer> {
  public:
    SimGroup(std::shared_ptr<SimEngine> engine, ApartmentPtr apartment, std::u16string name,
             OPCHANDLE hServer, OPCHANDLE hClient, DWORD updateRate, BOOL active);

    // Under the engine lock.
    const std::u16string& name() const { return name_; }
    OPCHANDLE serverHandle() const { return server_handle_; }
    // Queues OnDataChange for the items that changed since they were last sent, when due.
    void CollectDataChange(int64_t now_ms);
    // The group left its server: no more data changes.
    void Detach();

    // IOPCItemMgt
    HRESULT AddItems(DWORD dwCount, const OPCITEMDEF* pItemArray,
                     std::vector<OPCITEMRESULT>* ppAddResults,
                     std::vector<HRESULT>* ppErrors) override;
    HRESULT ValidateItems(DWORD dwCount, const OPCITEMDEF* pItemArray, BOOL bBlobUpdate,
                          std::vector<OPCITEMRESULT>* ppValidationResults,
                          std::vector<HRESULT>* ppErrors) override;
    HRESULT RemoveItems(DWORD dwCount, const OPCHANDLE* phServer,
                        std::vector<HRESULT>* ppErrors) override;
    HRESULT SetActiveState(DWORD dwCount, const OPCHANDLE* phServer, BOOL bActive,
                           std::vector<HRESULT>* ppErrors) override;
    HRESULT SetClientHandles(DWORD dwCount, const OPCHANDLE* phServer, const OPCHANDLE* phClient,
                             std::vector<HRESULT>* ppErrors) override;
    // IOPCSyncIO
    HRESULT Read(OPCDATASOURCE dwSource, DWORD dwCount, const OPCHANDLE* phServer,
                 std::vector<OPCITEMSTATE>* ppItemValues, std::vector<HRESULT>* ppErrors) override;
    HRESULT Write(DWORD dwCount, const OPCHANDLE* phServer, const VARIANT* pItemValues,
                  std::vector<HRESULT>* ppErrors) override;
    // IOPCAsyncIO2
    HRESULT Read(DWORD dwCount, const OPCHANDLE* phServer, DWORD dwTransactionID,
                 DWORD* pdwCancelID, std::vector<HRESULT>* ppErrors) override;
    HRESULT Write(DWORD dwCount, const OPCHANDLE* phServer, const VARIANT* pItemValues,
                  DWORD dwTransactionID, DWORD* pdwCancelID,
                  std::vector<HRESULT>* ppErrors) override;
    HRESULT Refresh2(OPCDATASOURCE dwSource, DWORD dwTransactionID, DWORD* pdwCancelID) override;
    HRESULT Cancel2(DWORD dwCancelID) override;
    HRESULT SetEnable(BOOL bEnable) override;
    HRESULT GetEnable(BOOL* pbEnable) override;
    // IConnectionPointContainer
    HRESULT FindConnectionPoint(const IID& riid, IConnectionPoint** ppCP) override;

  protected:
    ~SimGroup() override;
    bool Offers(const IID& riid) const override { return engine_->Offers(riid); }

  private:
    struct GroupItem {
        int item = -1;
        OPCHANDLE hClient = 0;
        bool active = true;
        VARTYPE requested = VT_EMPTY;
        bool sent = false;
        VARIANT lastValue;
        WORD lastQuality = 0;
    };
    // Values of several items as the callbacks carry them.
    struct ItemBatch {
        std::vector<OPCHANDLE> handles;
        std::vector<VARIANT> values;
        std::vector<WORD> qualities;
        std::vector<FILETIME> times;
        std::vector<HRESULT> errors;
        void Add(OPCHANDLE h, VARIANT v, WORD q, FILETIME t, HRESULT e);
    };

    HRESULT CheckItem(const OPCITEMDEF& def, std::string_view call, OPCITEMRESULT* result) const;
    HRESULT ItemMgtCall(std::string_view call, DWORD dwCount, const OPCHANDLE* phServer,
                        std::vector<HRESULT>* ppErrors,
                        const std::function<void(GroupItem&)>& action);
    GroupItem* FindItem(OPCHANDLE h);
    // The item's value in the type its client asked for.
    VARIANT ClientValue(const GroupItem& gi) const;
    // Writes one item; the per-item result (under the lock).
    HRESULT WriteItem(std::string_view call, OPCHANDLE h, const VARIANT& v);
    void QueueCallback(std::function<void(IOPCDataCallback*)> call);
    DWORD ScheduleCallback(int64_t delay_ms, std::function<void(IOPCDataCallback*)> call);
    // Keeps the transaction of an asynchronous call for Cancel2; returns `cancel_id`.
    DWORD Remember(DWORD transaction, DWORD cancel_id);
    // Under the lock: the callback sinks now advised.
    std::vector<ComPtr<IOPCDataCallback>> Sinks() const;

    const std::shared_ptr<SimEngine> engine_;
    const ApartmentPtr apartment_;
    const std::u16string name_;
    const OPCHANDLE server_handle_;
    OPCHANDLE client_handle_;
    DWORD update_rate_;
    bool active_;
    bool attached_ = true;
    bool enabled_ = true;
    int64_t next_due_ms_ = 0;
    std::map<OPCHANDLE, GroupItem> items_;
    OPCHANDLE last_item_handle_ = 0;
    std::map<DWORD, DWORD> transactions_;  // cancel id -> transaction id
    ComPtr<ConnectionPoint<IOPCDataCallback>> data_point_;
};

}  // namespace opcsim
