/*
 * Keeps one OPC DA group on the server in step with one group of the tag database.
 * create_opc_group asks the server for the group and its interfaces and advises a data callback.
 * add_items adds an item per active tag, with one optional timed retry through retry_add_items,
 * and links each tag to its item under the model lock. general_interrogation reads the items
 * either synchronously into a ChangeBatch or asynchronously, with values returning through
 * OnValues, and both paths hand batches to the link thread. remove_opc_group undoes these steps
 * and unlinks the tags.
 */
#include "kestrel/opc/link/rx_link_group.h"

#include <algorithm>

#include "common/format.h"
#include "common/text_codec.h"
#include "kestrel/core/i18n.h"
#include "kestrel/core/messages.h"
#include "kestrel/core/sys_clock.h"
#include "kestrel/opc/link/rx_link_thread.h"
#include "kestrel/opc/link/value_convert.h"
#include "kestrel/tagdb/change_batch.h"
#include "kestrel/tagdb/run_model.h"

namespace kestrel {

namespace {

// Requested update rate for AddGroup, in milliseconds as OPC DA defines it; the server's revision
// lands in revised_rate_.
constexpr DWORD kGroupUpdateRate = 1000;
// With automatic interrogation, the first kGiAutoCount interrogations are spaced by at most this
// many seconds.
constexpr uint64_t kGiAutoSpacingSec = 10;
constexpr uint32_t kGiAutoCount = 3;
constexpr uint64_t kDeniedRetrySec = 5;

uint64_t Now() {
    return CSysClock::UptimeSec();
}

// Each definition takes the item's client handle, so server callbacks can be mapped back through
// by_handle_.
std::vector<OPCITEMDEF> DefinitionsOf(const std::vector<std::unique_ptr<CRxLinkItem>>& items) {
    std::vector<OPCITEMDEF> defs(items.size());
    for (size_t i = 0; i < items.size(); ++i) {
        defs[i].szAccessPath = Utf8ToUtf16(items[i]->access_path);
        defs[i].szItemID = Utf8ToUtf16(items[i]->item_id);
        defs[i].bActive = TRUE;
        defs[i].hClient = items[i]->client_handle;
        defs[i].vtRequestedDataType = items[i]->data_type;
    }
    return defs;
}

// The result of item k of an AddItems call: its own error, else the call's result; an item
// without a result record has failed.
HRESULT ItemCode(HRESULT call, const std::vector<HRESULT>& errors,
                 const std::vector<OPCITEMRESULT>& results, size_t k) {
    // Example: call S_FALSE, two error codes, one result record; for k = 1 errors[1] is S_OK but
    // no result exists, so the item counts as E_FAIL.
    HRESULT code = k < errors.size() ? errors[k] : call;
    if (SUCCEEDED(code) && k >= results.size()) code = FAILED(call) ? call : E_FAIL;
    return code;
}

}  // namespace

// A negative configured period is clamped to 0, which GiPeriod treats as no regular interrogation.
CRxLinkGroup::CRxLinkGroup(CRxLinkThread& link, CDbGroup& group, OPCHANDLE client_handle)
    : link_(link),
      group_(group),
      name_(group.name),
      group_flags_(group.group_flags),
      gi_period_(std::max(group.gi_period, 0)),
      client_handle_(client_handle) {
    group_.link_group = this;
}

CRxLinkGroup::~CRxLinkGroup() {
    // The callback is detached first, then the tag group's back-pointer is cleared under the model
    // lock, and only if it still points at this object.
    if (callback_) callback_->Detach();
    link_.WithModel([&] {
        if (group_.link_group == this) group_.link_group = nullptr;
    });
}

CRxLinkItem* CRxLinkGroup::ItemByHandle(OPCHANDLE h) const {
    // Slot 0 and the slots of items that failed to add hold nullptr, so those handles and unknown
    // ones yield no item.
    return h < by_handle_.size() ? by_handle_[h] : nullptr;
}

int CRxLinkGroup::create_opc_group() {
    IOPCServer* server = link_.server();
    // Without a server connection there is no group and no interfaces; the caller gets -1.
    if (server == nullptr) return -1;
    const int32_t time_bias = 0;
    const float deadband = 0.0f;
    const HRESULT hr = server->AddGroup(Utf8ToUtf16(name_), TRUE, kGroupUpdateRate, client_handle_,
                                        &time_bias, &deadband, 0, &server_handle_, &revised_rate_,
                                        IUnknown::iid, group_object_.PutVoid());
    // A success code without an object is treated as failure too, leaving every interface pointer
    // empty.
    if (FAILED(hr) || !group_object_) {
        group_object_ = nullptr;
        link_.LogDa(FormatText("Add Remote OPCGroup: %s Failed. CODE=%X", name_.c_str(),
                               static_cast<unsigned>(hr)));
        return -1;
    }
    if (SUCCEEDED(group_object_.As(&container_))) {
        link_.SetProxySecurity(container_.Get());
        ComPtr<IConnectionPoint> point;
        if (SUCCEEDED(container_->FindConnectionPoint(IOPCDataCallback::iid,
                                                      point.ReleaseAndGetAddressOf()))) {
            link_.SetProxySecurity(point.Get());
            callback_ = MakeCom<COPCDataCallback>(this);
            DWORD cookie = 0;
            // The cookie is stored only when Advise succeeds; 0 means no advise, which
            // remove_opc_group relies on.
            if (SUCCEEDED(point->Advise(callback_.As<IUnknown>().Get(), &cookie)))
                callback_cookie_ = cookie;
        }
    }
    const auto query = [&](auto& out, const char* what) {
        const HRESULT q = group_object_.As(&out);
        if (SUCCEEDED(q))
            link_.LogDa(FormatText("Query OPCGroup: %s %s OK. CODE=%X", name_.c_str(), what,
                                   static_cast<unsigned>(q)));
        else
            link_.LogDa(FormatText("Query OPCGroup %s %s Failed. CODE=%X", name_.c_str(), what,
                                   static_cast<unsigned>(q)));
        return q;
    };
    // A missing ItemMgt interface is only logged and the result is still 0, but add_items then
    // does nothing for this group.
    const HRESULT mgt = group_object_.As(&item_mgt_);
    if (SUCCEEDED(mgt)) {
        const int rr = FAILED(link_.SetProxySecurity(item_mgt_.Get())) ? -1 : 0;
        link_.LogDa(FormatText("Query OPCGroup: %s ItemMgt OK. CODE=%X RR:%d", name_.c_str(),
                               static_cast<unsigned>(mgt), rr));
    } else {
        link_.LogDa(FormatText("Query OPCGroup %s ItemMgt Failed. CODE=%X", name_.c_str(),
                               static_cast<unsigned>(mgt)));
    }
    query(sync_io_, "SyncIO");
    query(async_io_, "AsyncIO2");
    return 0;
}

std::vector<CRxLinkGroup::TagToAdd> CRxLinkGroup::TagsToAdd(bool retry) const {
    std::vector<TagToAdd> out;
    link_.WithModel([&] {
        for (auto& t : group_.tags) {
            auto* tag = static_cast<CDbTag*>(t.get());
            // Tags without an item ID or not marked active never get an item.
            if (tag->item_id.empty() || !(tag->flags & kTagActive)) continue;
            // A retry skips tags the server rejected as unknown and tags that already have an
            // item.
            if (retry && (tag->item_invalid || tag->link_item != nullptr)) continue;
            out.push_back({tag, tag->item_id, tag->access_path, tag->requested_type});
        }
    });
    return out;
}

void CRxLinkGroup::add_items() {
    if (!item_mgt_) return;
    const std::vector<TagToAdd> tags = TagsToAdd(false);
    const size_t defined = tags.size();
    const size_t before = items_.size();
    AddItemsFor(tags);
    // One retry is scheduled when fewer items were added than defined: 10 tags, 8 added,
    // reload_wait 30 gives a retry 30 s from now; with reload_wait 0 there is none.
    if (items_.size() - before < defined && link_.settings().reload_wait > 0)
        retry_time_ = Now() + static_cast<uint64_t>(link_.settings().reload_wait);
}

void CRxLinkGroup::retry_add_items() {
    if (retry_time_ == 0) return;
    if (!item_mgt_) {
        retry_time_ = 0;
        return;
    }
    if (Now() < retry_time_) return;
    // Cleared before the attempt and never set again by it, so each add_items run gets at most
    // this one retry.
    retry_time_ = 0;
    link_.LogDa("Try add items again...");
    AddItemsFor(TagsToAdd(true));
}

void CRxLinkGroup::AddItemsFor(const std::vector<TagToAdd>& tags) {
    if (tags.empty()) return;
    std::vector<std::unique_ptr<CRxLinkItem>> pending;
    pending.reserve(tags.size());
    for (const TagToAdd& t : tags) {
        auto item = std::make_unique<CRxLinkItem>();
        item->group = this;
        item->tag = t.tag;
        item->item_id = t.item_id;
        item->access_path = t.access_path;
        item->data_type = t.requested_type;
        // Client handles run 1, 2, 3 and so on as by_handle_ grows; the first call with three tags
        // gives [null, 1, 2, 3], a retry appends after those, and handles are never reused.
        if (by_handle_.empty()) by_handle_.push_back(nullptr);  // 0 is no item
        item->client_handle = static_cast<OPCHANDLE>(by_handle_.size());
        by_handle_.push_back(nullptr);
        pending.push_back(std::move(item));
    }
    const std::vector<OPCITEMDEF> defs = DefinitionsOf(pending);
    const DWORD n = static_cast<DWORD>(defs.size());
    std::vector<OPCITEMRESULT> results(n);
    // Every item starts as failed, so one the server never reports on is discarded below.
    std::vector<HRESULT> codes(n, E_FAIL);

    // The batch path adds all items in one call; the one-by-one path makes one call per item, so
    // one rejected item cannot take the others down with it.
    if (!link_.settings().add_one_by_one) {
        std::vector<OPCITEMRESULT> r;
        std::vector<HRESULT> e;
        const HRESULT hr = item_mgt_->AddItems(n, defs.data(), &r, &e);
        link_.LogDa(
            FormatText("Add %d Items.  Result:%X", static_cast<int>(n), static_cast<unsigned>(hr)));
        if (hr != S_OK) link_.LogDa(error_text("Add Items Error.", hr));
        for (DWORD k = 0; k < n; ++k) {
            codes[k] = ItemCode(hr, e, r, k);
            if (k < r.size()) results[k] = std::move(r[k]);
        }
    } else {
        HRESULT last = S_OK;
        for (DWORD k = 0; k < n; ++k) {
            link_.LogDa(FormatText("Add %d Items:%s  LastResult:%X", static_cast<int>(k),
                                   pending[k]->item_id.c_str(), static_cast<unsigned>(last)));
            std::vector<OPCITEMRESULT> r;
            std::vector<HRESULT> e;
            last = item_mgt_->AddItems(1, &defs[k], &r, &e);
            codes[k] = ItemCode(last, e, r, 0);
            if (!r.empty()) results[k] = std::move(r[0]);
        }
        link_.LogDa(FormatText("Add Items 循环添加完毕! 数量:%d", static_cast<int>(n)));
    }
    // Once stopping, the pending items are dropped here without linking any tag.
    if (link_.stopping()) return;

    for (DWORD k = 0; k < n; ++k) {
        std::unique_ptr<CRxLinkItem>& item = pending[k];
        if (SUCCEEDED(codes[k])) {
            item->server_handle = results[k].hServer;
            // From here on data_type holds the server's canonical type instead of the requested
            // one.
            item->data_type = results[k].vtCanonicalDataType;
            item->access_rights = results[k].dwAccessRights;
            // The slot reserved in the loop above is filled only for added items; failed items
            // keep nullptr there.
            by_handle_[item->client_handle] = item.get();
            CDbTag* tag = item->tag;
            CRxLinkItem* raw = item.get();
            link_.WithModel([&] {
                tag->link_item = raw;
                tag->item_invalid = false;
            });
            items_.push_back(std::move(item));
            // The blob is a vector: freed with the result.
        } else {
            const HRESULT code = codes[k];
            // Only an unknown item ID marks the tag invalid, so the retry skips it; other failures
            // stay eligible for the retry.
            if (code == OPC_E_UNKNOWNITEMID) {
                CDbTag* tag = item->tag;
                link_.WithModel([&] { tag->item_invalid = true; });
            }
            link_.LogDa(FormatText("Failed to add item %s (HR=%08X)", item->item_id.c_str(),
                                   static_cast<unsigned>(code)));
            item.reset();
        }
    }
}

int64_t CRxLinkGroup::GiPeriod() const {
    // With automatic interrogation and period 0: 10 s for the first three, then none. Period 60:
    // 10, 10, 10, then 60. Period 4: 4 throughout. Without the flag, 0 means never.
    if (group_flags_ & kGroupGiAuto) {
        if (gi_period_ == 0) return gi_count_ < kGiAutoCount ? kGiAutoSpacingSec : -1;
        if (gi_count_ < kGiAutoCount) return std::clamp<int64_t>(gi_period_, 1, kGiAutoSpacingSec);
        return gi_period_;
    }
    return gi_period_ == 0 ? -1 : gi_period_;
}

void CRxLinkGroup::general_interrogation() {
    const bool prefer_sync = (group_flags_ & kGroupPreferSync) != 0;
    bool sync;
    // Preferring sync uses SyncIO when present, else AsyncIO2; otherwise AsyncIO2 when present,
    // else SyncIO.
    if (prefer_sync)
        sync = static_cast<bool>(sync_io_);
    else
        sync = !async_io_;
    if ((sync && !sync_io_) || (!sync && !async_io_) || items_.empty()) return;

    const int64_t period = GiPeriod();
    if (period < 0) return;
    const uint64_t now = Now();
    // last_gi_time_ starts at 0, so the first interrogation falls due once the uptime reaches the
    // period.
    if (now - last_gi_time_ < static_cast<uint64_t>(period)) return;
    last_gi_time_ = now;
    // The count and the time advance even when no item turns out to need reading.
    ++gi_count_;
    link_.LogDa(FormatText(Tr(sync ? "同步总召...%u" : "异步总召...%u").c_str(), gi_count_));

    std::vector<OPCHANDLE> handles;
    for (const auto& item : items_) {
        // With a period set, items that delivered a value recently are left out: period 60, last
        // value 20 s ago, not read.
        if (gi_period_ == 0 || now - item->last_value_time >= static_cast<uint64_t>(gi_period_))
            handles.push_back(item->server_handle);
    }
    if (handles.empty()) return;
    if (sync)
        ReadSync(handles);
    else
        ReadAsync(handles);
}

void CRxLinkGroup::RenewAfterDenied(IUnknown* io, uint64_t now) {
    link_.SetProxySecurity(io);
    // Backdates the last interrogation: with gi_period_ 60 and an effective period of 60, the next
    // one falls due 5 s later.
    last_gi_time_ = now - static_cast<uint64_t>(gi_period_) + kDeniedRetrySec;
}

void CRxLinkGroup::ReadAsync(const std::vector<OPCHANDLE>& handles) {
    // Each asynchronous read gets a new transaction ID; its values come back through
    // OnReadComplete into OnValues.
    ++read_transaction_;
    std::vector<HRESULT> errors;
    const HRESULT hr = async_io_->Read(static_cast<DWORD>(handles.size()), handles.data(),
                                       read_transaction_, &read_cancel_id_, &errors);
    if (hr == E_ACCESSDENIED) {
        RenewAfterDenied(async_io_.Get(), Now());
        return;
    }
    if (FAILED(hr)) return;
    for (HRESULT e : errors) {
        if (FAILED(e))
            link_.LogDa(FormatText("Read Item Faild. Error.%X", static_cast<unsigned>(e)));
    }
}

void CRxLinkGroup::ReadSync(const std::vector<OPCHANDLE>& handles) {
    // The group's flag chooses between reading from the device and reading the server's cache.
    const OPCDATASOURCE source = (group_flags_ & kGroupGiFromDevice) ? OPC_DS_DEVICE : OPC_DS_CACHE;
    std::vector<OPCITEMSTATE> states;
    std::vector<HRESULT> errors;
    const HRESULT hr = sync_io_->Read(source, static_cast<DWORD>(handles.size()), handles.data(),
                                      &states, &errors);
    if (hr == E_ACCESSDENIED) {
        RenewAfterDenied(sync_io_.Get(), Now());
        return;
    }
    if (FAILED(hr) || link_.stopping()) return;
    auto batch = std::make_unique<ChangeBatch>();
    batch->Reserve(states.size());
    Value value;  // reused: a text value keeps its capacity
    const uint64_t now = Now();
    for (size_t i = 0; i < states.size(); ++i) {
        // Item errors are matched to states by index and the failing states are skipped.
        if (i < errors.size() && FAILED(errors[i])) {
            link_.LogDa(FormatText("Failed to Read Group %s Items (HR=%08X)", name_.c_str(),
                                   static_cast<unsigned>(errors[i])));
            continue;
        }
        // States are matched to items by client handle, not by position in the request.
        CRxLinkItem* item = ItemByHandle(states[i].hClient);
        if (item == nullptr) continue;
        item->last_value_time = now;
        ++item->sync_reads;
        VariantToValue(states[i].vDataValue, value);
        batch->Add(&group_, item->tag, value, states[i].wQuality, states[i].ftTimeStamp.ticks);
    }
    // An empty batch is not handed over and does not count as data received.
    if (batch->empty()) return;
    link_.NoteData();
    link_.HandOver(std::move(batch), kOpcReadComplete);
}

void CRxLinkGroup::OnValues(bool read_complete, DWORD count, const OPCHANDLE* handles,
                            const VARIANT* values, const WORD* qualities, const FILETIME* times,
                            const HRESULT* errors) {
    if (link_.stopping()) return;
    auto batch = std::make_unique<ChangeBatch>();
    batch->Reserve(count);
    Value value;  // reused: a text value keeps its capacity
    const uint64_t now = Now();
    for (DWORD i = 0; i < count; ++i) {
        // Null arrays from the server are tolerated: no handles means no items, and missing
        // qualities or times become 0.
        if (errors && FAILED(errors[i])) continue;
        CRxLinkItem* item = handles ? ItemByHandle(handles[i]) : nullptr;
        if (item == nullptr) continue;
        item->last_value_time = now;
        VariantToValue(values[i], value);
        batch->Add(&group_, item->tag, value, qualities ? qualities[i] : 0,
                   times ? times[i].ticks : 0);
    }
    const size_t entries = batch->size();
    if (entries > 0) {
        link_.NoteData();
        link_.HandOver(std::move(batch), read_complete ? kOpcReadComplete : kOpcDataChange);
    }
    // Reported for every callback, including ones that yielded no entries.
    link_.NoteCallback(read_complete, entries);
}

void CRxLinkGroup::remove_opc_group() {
    if (container_) {
        // The callback is unadvised first so the server stops calling before its items and group
        // go away.
        if (callback_cookie_ != 0) {
            ComPtr<IConnectionPoint> point;
            HRESULT hr = container_->FindConnectionPoint(IOPCDataCallback::iid,
                                                         point.ReleaseAndGetAddressOf());
            if (SUCCEEDED(hr)) {
                link_.SetProxySecurity(point.Get());
                hr = point->Unadvise(callback_cookie_);
            }
            if (FAILED(hr))
                link_.LogDa(FormatText("Unadvise Unknow Group Callback Interface Failed. Code=%X",
                                       static_cast<unsigned>(hr)));
            // Reset even when the unadvise failed, so it is not attempted twice.
            callback_cookie_ = 0;
        }
        if (!items_.empty() && item_mgt_) {
            std::vector<OPCHANDLE> handles;
            handles.reserve(items_.size());
            for (const auto& item : items_) handles.push_back(item->server_handle);
            std::vector<HRESULT> errors;
            item_mgt_->RemoveItems(static_cast<DWORD>(handles.size()), handles.data(), &errors);
        }
        item_mgt_ = nullptr;
        container_ = nullptr;
    }
    // Detached whether or not the unadvise succeeded, so a late server call has no group to reach.
    if (callback_) callback_->Detach();
    callback_ = nullptr;
    sync_io_ = nullptr;
    async_io_ = nullptr;
    group_object_ = nullptr;
    if (server_handle_ != 0 && link_.server()) {
        // FALSE asks for a normal, not a forced, removal; a failure is only logged and the handle
        // is cleared regardless.
        const HRESULT hr = link_.server()->RemoveGroup(server_handle_, FALSE);
        if (FAILED(hr))
            link_.LogDa(FormatText("Remove Group %s Failed. Code=%X", name_.c_str(),
                                   static_cast<unsigned>(hr)));
    }
    server_handle_ = 0;
    link_.WithModel([&] {
        for (const auto& item : items_) {
            // A tag is unlinked only if it still points at this group's item, under the model
            // lock.
            if (item->tag->link_item == item.get()) item->tag->link_item = nullptr;
        }
    });
    link_.LogDa(FormatText("Delete Group %s Completed.", name_.c_str()));
}

}  // namespace kestrel
