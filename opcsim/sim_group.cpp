/*
 * Implements one simulated OPC DA group on the shared engine: clients add items by id, read and
 * write them synchronously or through asynchronous transactions, and get callbacks through the
 * group's single IOPCDataCallback connection point. Each interface call except GetEnable and
 * FindConnectionPoint first passes engine Enter, so test knobs can fail or hang it. Group and item
 * state is then touched only under the engine mutex. Callbacks never run inside a call: they are
 * queued or scheduled on the engine with a snapshot of the advised sinks and delivered later to
 * the group's apartment. CollectDataChange, called under the lock with the current simulation
 * time, produces the periodic data changes, while Remember lets Cancel2 map cancel ids back to
 * transactions.
 */
#include "opcsim/sim_group.h"

#include <algorithm>

#include "common/text_codec.h"
#include "opcsim/sim_value.h"

namespace opcsim {

namespace {
// Cancel ids remembered for Cancel2; the oldest are forgotten beyond this.
constexpr size_t kMaxRememberedTransactions = 1024;
}  // namespace

// Appends to five parallel vectors, so index i of each describes the same item; the callbacks pass
// their data() pointers side by side with one count.
void SimGroup::ItemBatch::Add(OPCHANDLE h, VARIANT v, WORD q, FILETIME t, HRESULT e) {
    handles.push_back(h);
    values.push_back(std::move(v));
    qualities.push_back(q);
    times.push_back(t);
    errors.push_back(e);
}

SimGroup::SimGroup(std::shared_ptr<SimEngine> engine, ApartmentPtr apartment, std::u16string name,
                   OPCHANDLE hServer, OPCHANDLE hClient, DWORD updateRate, BOOL active)
    : engine_(std::move(engine)),
      apartment_(std::move(apartment)),
      name_(std::move(name)),
      server_handle_(hServer),
      client_handle_(hClient),
      update_rate_(updateRate),
      active_(active != FALSE),
      data_point_(MakeCom<ConnectionPoint<IOPCDataCallback>>(1)) {
    // Registers with the engine under its lock; next_due_ms_ starts at the current simulation
    // time, so the first collection after creation is already due.
    std::lock_guard lock(engine_->mutex());
    next_due_ms_ = engine_->NowMs();
    engine_->Attach(this);
}

// Detaches under the engine lock, so the engine stops listing the group once it is being
// destroyed.
SimGroup::~SimGroup() {
    std::lock_guard lock(engine_->mutex());
    engine_->Detach(this);
}

// Only clears the flag: CollectDataChange checks it first, while asynchronous I/O and work already
// queued are unaffected.
void SimGroup::Detach() {
    attached_ = false;
}

std::vector<ComPtr<IOPCDataCallback>> SimGroup::Sinks() const {
    return data_point_->Sinks();
}

// Snapshots the sinks advised now. With none, nothing is queued, and a sink advised later misses
// this callback; otherwise each captured sink gets the same call when the engine delivers the
// work.
void SimGroup::QueueCallback(std::function<void(IOPCDataCallback*)> call) {
    auto sinks = Sinks();
    if (sinks.empty()) return;
    engine_->Queue(apartment_, [sinks = std::move(sinks), call = std::move(call)] {
        for (const auto& s : sinks) call(s.Get());
    });
}

// Unlike QueueCallback this schedules even with no sinks, so its callers check Sinks() first; the
// returned value is the engine's cancel id.
DWORD SimGroup::ScheduleCallback(int64_t delay_ms, std::function<void(IOPCDataCallback*)> call) {
    auto sinks = Sinks();
    return engine_->Schedule(delay_ms, apartment_,
                             [sinks = std::move(sinks), call = std::move(call)] {
                                 for (const auto& s : sinks) call(s.Get());
                             });
}

// Maps the cancel id to the client's transaction; past the limit the entry with the lowest cancel
// id is dropped, after which Cancel2 of that id answers E_FAIL.
DWORD SimGroup::Remember(DWORD transaction, DWORD cancel_id) {
    transactions_[cancel_id] = transaction;
    if (transactions_.size() > kMaxRememberedTransactions)
        transactions_.erase(transactions_.begin());
    return cancel_id;
}

SimGroup::GroupItem* SimGroup::FindItem(OPCHANDLE h) {
    auto it = items_.find(h);
    return it == items_.end() ? nullptr : &it->second;
}

// Converts the canonical value to the type requested at AddItems; if conversion fails, the
// canonical value is returned unchanged.
VARIANT SimGroup::ClientValue(const GroupItem& gi) const {
    const VARIANT& canonical = engine_->Item(gi.item).value;
    VARIANT out;
    if (FAILED(CoerceVariant(canonical, gi.requested, &out))) out = canonical;
    return out;
}

// Throttles to the update rate and sends only items whose client value or quality differ from what
// was last sent.
void SimGroup::CollectDataChange(int64_t now_ms) {
    if (!attached_ || !active_ || !enabled_ || now_ms < next_due_ms_) return;
    // Example: update rate 1000 and due 2000; called at 2050 the next due is 3000, called late at
    // 3500 it is max(3000, 3500) = 3500, so a late call yields one callback, not a burst of
    // catch-up ones.
    next_due_ms_ = std::max(next_due_ms_ + static_cast<int64_t>(update_rate_), now_ms);
    // The due time has already moved on, so a period with no listener is skipped rather than
    // deferred.
    if (data_point_->Sinks().empty()) return;  // nothing is marked sent until someone listens
    ItemBatch batch;
    for (auto& [h, gi] : items_) {
        // Inactive items are skipped and keep their last sent state until SetActiveState resets
        // it.
        if (!gi.active) continue;
        const ItemState& s = engine_->Item(gi.item);
        VARIANT v = ClientValue(gi);
        // The comparison uses the converted value, so two canonical values that convert to the
        // same client value count as unchanged.
        if (gi.sent && gi.lastQuality == s.quality && VariantEquals(gi.lastValue, v)) continue;
        gi.sent = true;
        gi.lastValue = v;
        gi.lastQuality = s.quality;
        batch.Add(gi.hClient, std::move(v), s.quality, s.timeStamp, S_OK);
    }
    if (batch.handles.empty()) return;
    const OPCHANDLE group = client_handle_;
    // Transaction id 0 marks a subscription data change, whereas Refresh2 passes the client's
    // transaction.
    QueueCallback([group, b = std::move(batch)](IOPCDataCallback* sink) {
        sink->OnDataChange(0, group, S_OK, S_OK, static_cast<DWORD>(b.handles.size()),
                           b.handles.data(), b.values.data(), b.qualities.data(), b.times.data(),
                           b.errors.data());
    });
}

// Used by AddItems and ValidateItems under the lock; checks run in order, the first failure is
// returned, and result is filled only on success.
HRESULT SimGroup::CheckItem(const OPCITEMDEF& def, std::string_view call,
                            OPCITEMRESULT* result) const {
    if (def.szItemID.empty()) return OPC_E_INVALIDITEMID;
    const int item = engine_->FindItem(def.szItemID);
    if (item < 0) return OPC_E_UNKNOWNITEMID;
    const SimItemDef& d = engine_->config().items[static_cast<size_t>(item)];
    // A refused item answers exactly like an id missing from the model, so a test can make a known
    // item look absent.
    if (engine_->knobs().refusedItems.count(d.itemId)) return OPC_E_UNKNOWNITEMID;
    if (HRESULT hr = engine_->ItemError(call, item); hr != S_OK) return hr;
    // An empty access path is accepted for any item; a given one must match one of the item's
    // configured paths after conversion to UTF-8.
    if (!def.szAccessPath.empty()) {
        const std::string path = Utf16ToUtf8(def.szAccessPath);
        if (std::find(d.accessPaths.begin(), d.accessPaths.end(), path) == d.accessPaths.end()) {
            return OPC_E_UNKNOWNPATH;
        }
    }
    // Trial conversion of the current value rejects a requested type at add time, since later
    // reads fall back to the canonical value without an error.
    VARIANT probe;
    if (FAILED(CoerceVariant(engine_->Item(item).value, def.vtRequestedDataType, &probe)))
        return OPC_E_BADTYPE;
    result->vtCanonicalDataType = d.type;
    result->dwAccessRights = d.accessRights;
    return S_OK;
}

HRESULT SimGroup::AddItems(DWORD dwCount, const OPCITEMDEF* pItemArray,
                           std::vector<OPCITEMRESULT>* ppAddResults,
                           std::vector<HRESULT>* ppErrors) {
    // Enter runs before the argument checks and outside the lock, so an injected hang or failure
    // applies even to malformed calls.
    if (HRESULT hr = engine_->Enter("IOPCItemMgt::AddItems"); hr != S_OK) return hr;
    if (dwCount == 0 || !pItemArray || !ppAddResults || !ppErrors) return E_INVALIDARG;
    std::lock_guard lock(engine_->mutex());
    // Outputs are sized to dwCount up front; a failed entry is reset to zeros, so its hServer
    // stays 0 and the overall result becomes S_FALSE.
    ppAddResults->assign(dwCount, OPCITEMRESULT{});
    ppErrors->assign(dwCount, S_OK);
    HRESULT overall = S_OK;
    for (DWORD i = 0; i < dwCount; ++i) {
        OPCITEMRESULT& r = (*ppAddResults)[i];
        HRESULT& e = (*ppErrors)[i];
        e = CheckItem(pItemArray[i], "IOPCItemMgt::AddItems", &r);
        if (FAILED(e)) {
            r = OPCITEMRESULT{};
            overall = S_FALSE;
            continue;
        }
        // Server handles count up from 1 and are never reused within the group, even after
        // RemoveItems.
        r.hServer = ++last_item_handle_;
        GroupItem gi;
        // CheckItem succeeded, so this lookup finds the item; sent starts false, so the item is
        // reported at the next collection.
        gi.item = engine_->FindItem(pItemArray[i].szItemID);
        gi.hClient = pItemArray[i].hClient;
        gi.active = pItemArray[i].bActive != FALSE;
        gi.requested = pItemArray[i].vtRequestedDataType;
        items_.emplace(r.hServer, std::move(gi));
    }
    // Pulls the next collection forward to now, so new items need not wait out the rest of the
    // update period.
    next_due_ms_ = std::min(next_due_ms_, engine_->NowMs());
    return overall;
}

// Runs the same checks as AddItems without creating items or handles, so results carry type and
// rights but hServer 0.
HRESULT SimGroup::ValidateItems(DWORD dwCount, const OPCITEMDEF* pItemArray, BOOL /*bBlobUpdate*/,
                                std::vector<OPCITEMRESULT>* ppValidationResults,
                                std::vector<HRESULT>* ppErrors) {
    if (HRESULT hr = engine_->Enter("IOPCItemMgt::ValidateItems"); hr != S_OK) return hr;
    if (dwCount == 0 || !pItemArray || !ppValidationResults || !ppErrors) return E_INVALIDARG;
    std::lock_guard lock(engine_->mutex());
    ppValidationResults->assign(dwCount, OPCITEMRESULT{});
    ppErrors->assign(dwCount, S_OK);
    HRESULT overall = S_OK;
    for (DWORD i = 0; i < dwCount; ++i) {
        (*ppErrors)[i] =
            CheckItem(pItemArray[i], "IOPCItemMgt::ValidateItems", &(*ppValidationResults)[i]);
        if (FAILED((*ppErrors)[i])) overall = S_FALSE;
    }
    return overall;
}

// Common frame for the handle-based item calls: action runs under the lock once per known handle,
// in array order, and each unknown handle gets OPC_E_INVALIDHANDLE with an overall S_FALSE.
HRESULT SimGroup::ItemMgtCall(std::string_view call, DWORD dwCount, const OPCHANDLE* phServer,
                              std::vector<HRESULT>* ppErrors,
                              const std::function<void(GroupItem&)>& action) {
    if (HRESULT hr = engine_->Enter(call); hr != S_OK) return hr;
    if (dwCount == 0 || !phServer || !ppErrors) return E_INVALIDARG;
    std::lock_guard lock(engine_->mutex());
    ppErrors->assign(dwCount, S_OK);
    HRESULT overall = S_OK;
    for (DWORD i = 0; i < dwCount; ++i) {
        if (GroupItem* gi = FindItem(phServer[i])) {
            action(*gi);
        } else {
            (*ppErrors)[i] = OPC_E_INVALIDHANDLE;
            overall = S_FALSE;
        }
    }
    return overall;
}

HRESULT SimGroup::RemoveItems(DWORD dwCount, const OPCHANDLE* phServer,
                              std::vector<HRESULT>* ppErrors) {
    // Marking with -1 first and erasing afterwards means a handle listed twice succeeds both times
    // instead of failing the second time.
    const HRESULT hr = ItemMgtCall("IOPCItemMgt::RemoveItems", dwCount, phServer, ppErrors,
                                   [&](GroupItem& gi) { gi.item = -1; });
    if (FAILED(hr)) return hr;
    // The lock is taken again after ItemMgtCall released it; S_FALSE still proceeds, as only
    // FAILED results stop here.
    std::lock_guard lock(engine_->mutex());
    std::erase_if(items_, [](const auto& entry) { return entry.second.item < 0; });
    return hr;
}

HRESULT SimGroup::SetActiveState(DWORD dwCount, const OPCHANDLE* phServer, BOOL bActive,
                                 std::vector<HRESULT>* ppErrors) {
    return ItemMgtCall("IOPCItemMgt::SetActiveState", dwCount, phServer, ppErrors,
                       [&](GroupItem& gi) {
                           // Only an item going from inactive to active is reset; setting an
                           // already active item active keeps its last sent value.
                           if (bActive && !gi.active)
                               gi.sent = false;  // an item made active reports its value again
                           gi.active = bActive != FALSE;
                       });
}

HRESULT SimGroup::SetClientHandles(DWORD dwCount, const OPCHANDLE* phServer,
                                   const OPCHANDLE* phClient, std::vector<HRESULT>* ppErrors) {
    // Checked before ItemMgtCall, so a null phClient returns E_INVALIDARG without passing Enter.
    if (!phClient) return E_INVALIDARG;
    DWORD i = 0;  // ItemMgtCall visits the handles in order
    return ItemMgtCall("IOPCItemMgt::SetClientHandles", dwCount, phServer, ppErrors,
                       [&](GroupItem& gi) {
                           while (i < dwCount && FindItem(phServer[i]) != &gi) ++i;
                           // The action gets no index, so i scans forward from its last position
                           // to this item's entry. Example: handles {5, 99, 7} with 99 unknown:
                           // item 5 matches at 0 and i becomes 1; for item 7 the scan skips 99 and
                           // uses phClient[2].
                           if (i < dwCount) gi.hClient = phClient[i++];
                       });
}

// Cache and device reads differ only in the timestamp they report.
HRESULT SimGroup::Read(OPCDATASOURCE dwSource, DWORD dwCount, const OPCHANDLE* phServer,
                       std::vector<OPCITEMSTATE>* ppItemValues, std::vector<HRESULT>* ppErrors) {
    if (HRESULT hr = engine_->Enter("IOPCSyncIO::Read"); hr != S_OK) return hr;
    if (dwCount == 0 || !phServer || !ppItemValues || !ppErrors ||
        (dwSource != OPC_DS_CACHE && dwSource != OPC_DS_DEVICE)) {
        return E_INVALIDARG;
    }
    std::lock_guard lock(engine_->mutex());
    ppItemValues->assign(dwCount, OPCITEMSTATE{});
    ppErrors->assign(dwCount, S_OK);
    HRESULT overall = S_OK;
    for (DWORD i = 0; i < dwCount; ++i) {
        HRESULT& e = (*ppErrors)[i];
        GroupItem* gi = FindItem(phServer[i]);
        // Per item: unknown handle, then an injected error, then missing read rights; any of them
        // leaves the output entry zeroed and makes the result S_FALSE.
        e = !gi ? OPC_E_INVALIDHANDLE : engine_->ItemError("IOPCSyncIO::Read", gi->item);
        if (e == S_OK &&
            !(engine_->config().items[static_cast<size_t>(gi->item)].accessRights & OPC_READABLE)) {
            e = OPC_E_BADRIGHTS;
        }
        if (FAILED(e)) {
            overall = S_FALSE;
            continue;
        }
        const ItemState& s = engine_->Item(gi->item);
        OPCITEMSTATE& out = (*ppItemValues)[i];
        out.hClient = gi->hClient;
        out.vDataValue = ClientValue(*gi);
        out.wQuality = s.quality;
        // A device read is stamped with the current simulation time; a cache read keeps the time
        // the value was stored.
        out.ftTimeStamp = dwSource == OPC_DS_DEVICE ? engine_->Now() : s.timeStamp;
    }
    return overall;
}

// Checks run in order: handle, write rights, injected error; StoreClientWrite may still answer
// OPC_E_BADTYPE for a value the item's type cannot take.
HRESULT SimGroup::WriteItem(std::string_view call, OPCHANDLE h, const VARIANT& v) {
    GroupItem* gi = FindItem(h);
    if (!gi) return OPC_E_INVALIDHANDLE;
    if (!(engine_->config().items[static_cast<size_t>(gi->item)].accessRights & OPC_WRITEABLE)) {
        return OPC_E_BADRIGHTS;
    }
    if (HRESULT hr = engine_->ItemError(call, gi->item); hr != S_OK) return hr;
    return engine_->StoreClientWrite(gi->item, v);
}

// Each value is stored as the loop reaches it; one failing item does not stop the rest.
HRESULT SimGroup::Write(DWORD dwCount, const OPCHANDLE* phServer, const VARIANT* pItemValues,
                        std::vector<HRESULT>* ppErrors) {
    if (HRESULT hr = engine_->Enter("IOPCSyncIO::Write"); hr != S_OK) return hr;
    if (dwCount == 0 || !phServer || !pItemValues || !ppErrors) return E_INVALIDARG;
    std::lock_guard lock(engine_->mutex());
    ppErrors->assign(dwCount, S_OK);
    HRESULT overall = S_OK;
    for (DWORD i = 0; i < dwCount; ++i) {
        (*ppErrors)[i] = WriteItem("IOPCSyncIO::Write", phServer[i], pItemValues[i]);
        if (FAILED((*ppErrors)[i])) overall = S_FALSE;
    }
    return overall;
}

// Values are captured now, under the lock, so the completion carries this snapshot even if the
// item changes before delivery.
HRESULT SimGroup::Read(DWORD dwCount, const OPCHANDLE* phServer, DWORD dwTransactionID,
                       DWORD* pdwCancelID, std::vector<HRESULT>* ppErrors) {
    if (HRESULT hr = engine_->Enter("IOPCAsyncIO2::Read"); hr != S_OK) return hr;
    if (dwCount == 0 || !phServer || !pdwCancelID || !ppErrors) return E_INVALIDARG;
    std::lock_guard lock(engine_->mutex());
    // Without an advised sink there is nobody to complete to, so the call is refused before any
    // per-item work.
    if (Sinks().empty()) return CONNECT_E_NOCONNECTION;
    ppErrors->assign(dwCount, S_OK);
    ItemBatch batch;
    for (DWORD i = 0; i < dwCount; ++i) {
        HRESULT& e = (*ppErrors)[i];
        GroupItem* gi = FindItem(phServer[i]);
        e = !gi ? OPC_E_INVALIDHANDLE : engine_->ItemError("IOPCAsyncIO2::Read", gi->item);
        if (e != S_OK) continue;
        const ItemState& s = engine_->Item(gi->item);
        batch.Add(gi->hClient, ClientValue(*gi), s.quality, engine_->Now(), S_OK);
    }
    // When every item failed, no transaction is scheduled and pdwCancelID is left unset.
    if (batch.handles.empty()) return S_FALSE;
    const bool all_read = batch.handles.size() == dwCount;
    // A zero delay still waits for the engine's next Advance, so the completion never arrives
    // inside this call.
    const OPCHANDLE group = client_handle_;
    *pdwCancelID = Remember(
        dwTransactionID,
        ScheduleCallback(0, [group, dwTransactionID, b = std::move(batch)](IOPCDataCallback* sink) {
            sink->OnReadComplete(dwTransactionID, group, S_OK, S_OK,
                                 static_cast<DWORD>(b.handles.size()), b.handles.data(),
                                 b.values.data(), b.qualities.data(), b.times.data(),
                                 b.errors.data());
        }));
    return all_read ? S_OK : S_FALSE;
}

// Values are stored during the call; only the completion is asynchronous, and it carries each
// accepted item's outcome.
HRESULT SimGroup::Write(DWORD dwCount, const OPCHANDLE* phServer, const VARIANT* pItemValues,
                        DWORD dwTransactionID, DWORD* pdwCancelID, std::vector<HRESULT>* ppErrors) {
    if (HRESULT hr = engine_->Enter("IOPCAsyncIO2::Write"); hr != S_OK) return hr;
    if (dwCount == 0 || !phServer || !pItemValues || !pdwCancelID || !ppErrors) return E_INVALIDARG;
    // A unique_lock, so the immediate path can release it before Flush, which must run without the
    // lock.
    std::unique_lock lock(engine_->mutex());
    if (Sinks().empty()) return CONNECT_E_NOCONNECTION;
    ppErrors->assign(dwCount, S_OK);
    std::vector<OPCHANDLE> handles;
    std::vector<HRESULT> results;
    for (DWORD i = 0; i < dwCount; ++i) {
        HRESULT& e = (*ppErrors)[i];
        GroupItem* gi = FindItem(phServer[i]);
        e = !gi ? OPC_E_INVALIDHANDLE : engine_->ItemError("IOPCAsyncIO2::Write", gi->item);
        if (e == S_OK && !(engine_->config().items[static_cast<size_t>(gi->item)].accessRights &
                           OPC_WRITEABLE)) {
            e = OPC_E_BADRIGHTS;
        }
        if (e != S_OK) continue;
        // Accepted: the outcome of the write itself travels with the completion.
        HRESULT done = engine_->ItemError("IOPCDataCallback::OnWriteComplete", gi->item);
        // An injected OnWriteComplete error replaces the store: the value is not written and the
        // error reaches the client only in the completion.
        if (done == S_OK) done = engine_->StoreClientWrite(gi->item, pItemValues[i]);
        handles.push_back(gi->hClient);
        results.push_back(done);
    }
    if (handles.empty()) return S_FALSE;
    const OPCHANDLE group = client_handle_;
    // The master error is S_FALSE when any item's result is not S_OK; the lambda holds its own
    // copies of handles and results.
    auto complete = [group, dwTransactionID, handles, results](IOPCDataCallback* sink) {
        const bool all_ok =
            std::all_of(results.begin(), results.end(), [](HRESULT r) { return r == S_OK; });
        sink->OnWriteComplete(dwTransactionID, group, all_ok ? S_OK : S_FALSE,
                              static_cast<DWORD>(handles.size()), handles.data(), results.data());
    };
    const SimKnobs& k = engine_->knobs();
    // The call's result reflects only items rejected up front; store failures appear only in the
    // completion.
    const HRESULT result = handles.size() == dwCount ? S_OK : S_FALSE;
    if (k.dropWriteCompletions) {
        // A dropped completion still gets a cancel id: the client cannot tell until it waits
        // in vain.
        *pdwCancelID = Remember(dwTransactionID, engine_->NewCancelId());
    } else if (k.writeCompletionDelayMs > 0 || !apartment_) {
        // A client without an apartment would get the completion inside this call: it waits
        // for the next step instead.
        *pdwCancelID = Remember(dwTransactionID,
                                ScheduleCallback(k.writeCompletionDelayMs, std::move(complete)));
    } else {
        // Without a configured delay the write is done when the call returns, as with a real
        // server: the completion goes out at once instead of at the next 50 ms step, so a round
        // trip measures the gateway and not the step. It is posted to the client's apartment,
        // never run inside the call.
        *pdwCancelID = Remember(dwTransactionID, engine_->NewCancelId());
        // Queued while locked, then delivered by Flush after unlocking; the cancel id is fresh and
        // tied to no scheduled work.
        QueueCallback(std::move(complete));
        lock.unlock();
        engine_->Flush();
    }
    return result;
}

// Sends every active item as one OnDataChange carrying the transaction id; it leaves the per-item
// sent state alone, so subscription changes are unaffected.
HRESULT SimGroup::Refresh2(OPCDATASOURCE dwSource, DWORD dwTransactionID, DWORD* pdwCancelID) {
    if (HRESULT hr = engine_->Enter("IOPCAsyncIO2::Refresh2"); hr != S_OK) return hr;
    if (!pdwCancelID || (dwSource != OPC_DS_CACHE && dwSource != OPC_DS_DEVICE))
        return E_INVALIDARG;
    std::lock_guard lock(engine_->mutex());
    if (Sinks().empty()) return CONNECT_E_NOCONNECTION;
    ItemBatch batch;
    for (const auto& [h, gi] : items_) {
        if (!gi.active) continue;
        const ItemState& s = engine_->Item(gi.item);
        batch.Add(gi.hClient, ClientValue(gi), s.quality, s.timeStamp, S_OK);
    }
    // An inactive group or one without active items gets E_FAIL once the batch is built; both
    // sources report stored timestamps.
    if (!active_ || batch.handles.empty()) return E_FAIL;
    const OPCHANDLE group = client_handle_;
    *pdwCancelID = Remember(
        dwTransactionID,
        ScheduleCallback(0, [group, dwTransactionID, b = std::move(batch)](IOPCDataCallback* sink) {
            sink->OnDataChange(dwTransactionID, group, S_OK, S_OK,
                               static_cast<DWORD>(b.handles.size()), b.handles.data(),
                               b.values.data(), b.qualities.data(), b.times.data(),
                               b.errors.data());
        }));
    return S_OK;
}

// Succeeds only when the cancel id is remembered and the engine still holds the scheduled work, so
// the completion will not arrive and OnCancelComplete takes its place.
HRESULT SimGroup::Cancel2(DWORD dwCancelID) {
    if (HRESULT hr = engine_->Enter("IOPCAsyncIO2::Cancel2"); hr != S_OK) return hr;
    std::lock_guard lock(engine_->mutex());
    auto it = transactions_.find(dwCancelID);
    if (it == transactions_.end() || !engine_->Cancel(dwCancelID)) return E_FAIL;
    const DWORD transaction = it->second;
    transactions_.erase(it);
    const OPCHANDLE group = client_handle_;
    // Only queued here: it goes out at the engine's next Flush.
    QueueCallback([group, transaction](IOPCDataCallback* sink) {
        sink->OnCancelComplete(transaction, group);
    });
    return S_OK;
}

// Within this group the flag is read only by CollectDataChange, so disabling stops periodic data
// changes while asynchronous completions still arrive.
HRESULT SimGroup::SetEnable(BOOL bEnable) {
    if (HRESULT hr = engine_->Enter("IOPCAsyncIO2::SetEnable"); hr != S_OK) return hr;
    std::lock_guard lock(engine_->mutex());
    enabled_ = bEnable != FALSE;
    return S_OK;
}

// Unlike the other calls it skips Enter, so failure and hang knobs do not affect it.
HRESULT SimGroup::GetEnable(BOOL* pbEnable) {
    if (!pbEnable) return E_INVALIDARG;
    std::lock_guard lock(engine_->mutex());
    *pbEnable = enabled_ ? TRUE : FALSE;
    return S_OK;
}

// Only the data callback point exists; any other IID gets CONNECT_E_NOCONNECTION with ppCP left
// null.
HRESULT SimGroup::FindConnectionPoint(const IID& riid, IConnectionPoint** ppCP) {
    if (!ppCP) return E_INVALIDARG;
    *ppCP = nullptr;
    if (riid != IOPCDataCallback::iid) return CONNECT_E_NOCONNECTION;
    // The reference added here belongs to the caller, as COM requires for a returned interface
    // pointer.
    data_point_->AddRef();
    *ppCP = data_point_.Get();
    return S_OK;
}

}  // namespace opcsim
