#pragma once
// CRxLinkGroup: the OPC group that serves one group of a device, with one CRxLinkItem per active
// tag; adding items with its one retry, the general interrogation (总召), the data callbacks
// that hand values to the tag database, and the group's write queue. Link thread only.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "kestrel/opc/link/rx_link_sinks.h"
#include "kestrel/opc/opc_da.h"
#include "kestrel/write_route/io_write_request.h"

namespace kestrel {

class CDbGroup;
class CDbTag;
class CRxLinkThread;
class CRxLinkGroup;

struct CRxLinkItem {
    CRxLinkGroup* group = nullptr;
    CDbTag* tag = nullptr;
    std::string item_id;
    std::string access_path;
    VARTYPE data_type = VT_EMPTY;  // the requested type, then the server's canonical type
    DWORD access_rights = 0;
    OPCHANDLE server_handle = 0;
    OPCHANDLE client_handle = 0;
    bool active = true;
    uint64_t last_value_time = 0;  // monotonic seconds
    uint32_t sync_reads = 0;
};

class CRxLinkGroup {
  public:
    // Made under the link's model lock (WithModel): it reads the device group and points it
    // back at itself.
    CRxLinkGroup(CRxLinkThread& link, CDbGroup& group, OPCHANDLE client_handle);
    ~CRxLinkGroup();
    CRxLinkGroup(const CRxLinkGroup&) = delete;
    CRxLinkGroup& operator=(const CRxLinkGroup&) = delete;

    // 0, or -1 when the server refused the group (it then stays without interfaces).
    int create_opc_group();
    void add_items();
    // Every second while a retry is pending.
    void retry_add_items();
    void general_interrogation();
    void remove_opc_group();

    // Data callbacks (OnDataChange, OnReadComplete).
    void OnValues(bool read_complete, DWORD count, const OPCHANDLE* handles, const VARIANT* values,
                  const WORD* qualities, const FILETIME* times, const HRESULT* errors);
    CRxLinkThread& link() { return link_; }

    // Writes waiting for this group's next write call.
    std::vector<std::unique_ptr<IoWriteRequest>> write_queue;
    IOPCSyncIO* sync_io() const { return sync_io_.Get(); }
    IOPCAsyncIO2* async_io() const { return async_io_.Get(); }
    bool has_group_object() const { return static_cast<bool>(group_object_); }

    // What the status window shows.
    const std::string& name() const { return name_; }
    CDbGroup& db_group() const { return group_; }
    size_t item_count() const { return items_.size(); }
    const std::vector<std::unique_ptr<CRxLinkItem>>& items() const { return items_; }
    bool has_connection_point() const { return static_cast<bool>(container_); }
    bool has_item_mgt() const { return static_cast<bool>(item_mgt_); }
    uint64_t retry_time() const { return retry_time_; }
    uint32_t gi_count() const { return gi_count_; }
    CRxLinkItem* ItemByHandle(OPCHANDLE client_handle) const;

  private:
    // What adding an item needs of its tag, copied under the model lock.
    struct TagToAdd {
        CDbTag* tag;
        std::string item_id, access_path;
        VARTYPE requested_type;
    };
    // The tags of the group that get an item (for a retry: only those still without one).
    // Empty when the owner let go of the link.
    std::vector<TagToAdd> TagsToAdd(bool retry) const;
    // Steps 1 to 4 of adding items for these tags.
    void AddItemsFor(const std::vector<TagToAdd>& tags);
    // Effective general-interrogation period in seconds; negative when none is due any more.
    int64_t GiPeriod() const;
    void ReadAsync(const std::vector<OPCHANDLE>& handles);
    void ReadSync(const std::vector<OPCHANDLE>& handles);
    // After E_ACCESSDENIED on a read: renew the security, make the next one due 5 s later.
    void RenewAfterDenied(IUnknown* io, uint64_t now);

    CRxLinkThread& link_;
    CDbGroup& group_;
    const std::string name_;
    const int32_t group_flags_;
    const int32_t gi_period_;
    const OPCHANDLE client_handle_;
    DWORD revised_rate_ = 0;
    OPCHANDLE server_handle_ = 0;
    ComPtr<IUnknown> group_object_;
    ComPtr<IConnectionPointContainer> container_;
    ComPtr<COPCDataCallback> callback_;
    DWORD callback_cookie_ = 0;
    ComPtr<IOPCItemMgt> item_mgt_;
    ComPtr<IOPCSyncIO> sync_io_;
    ComPtr<IOPCAsyncIO2> async_io_;
    std::vector<std::unique_ptr<CRxLinkItem>> items_;  // added items
    std::vector<CRxLinkItem*> by_handle_;              // index = client handle
    uint64_t retry_time_ = 0;
    uint64_t last_gi_time_ = 0;
    uint32_t gi_count_ = 0;
    DWORD read_transaction_ = 0;
    DWORD read_cancel_id_ = 0;
};

}  // namespace kestrel
