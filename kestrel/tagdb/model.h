#pragma once
// Devices, groups and tags of the edit model (CRS*) and the run model (CDb*). Texts are UTF-8
// in memory; the project files hold them in GBK. Serialising lives in kestrel/project.
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "kestrel/tagdb/tag_value.h"

namespace kestrel {

class IWriteQueue;
class CTxTag;
class IBaseGroup;
class IBaseTag;
class CDbTag;
class CDbGroup;

// Kept in file order (a file written elsewhere reproduces byte for byte).
using AttrMap = std::vector<std::pair<int32_t, std::string>>;

// Device flag bits.
constexpr int32_t kDeviceEnabled = 0x1;
constexpr int32_t kDeviceAddOneByOne = 0x2;
constexpr int32_t kDeviceTraceLog = 0x4;
// Group flag bits.
constexpr int32_t kGroupNotifyActive = 0x2;
constexpr int32_t kGroupGoodOnly = 0x4;
constexpr int32_t kGroupPreferSync = 0x8;
constexpr int32_t kGroupGiFromDevice = 0x10;
constexpr int32_t kGroupGiAuto = 0x20;
// Tag flag bits.
constexpr int32_t kTagActive = 0x1;
constexpr int32_t kTagWritable = 0x2;
constexpr int32_t kTagModbusMapped = 0x4;
constexpr int32_t kTagValidated = 0x10;

struct ModbusMapping {
    uint16_t function = 3;
    uint16_t address = 0;
    uint16_t format = 1;
    uint16_t bit_offset = 0;
    uint16_t unit = 1;
    uint16_t reserved = 0;
};

class IBaseTag {
  public:
    virtual ~IBaseTag() = default;
    virtual int Query() const { return 0; }

    std::string name;
    std::string description;
    int32_t flags = kTagActive | kTagWritable;
    int32_t point_kind = 1;  // 1 analog, 2 digital, 5 character
    std::string item_id;
    uint16_t requested_type = 0;  // VARTYPE, 0 = server's native type
    uint16_t access_rights = 1;
    std::string access_path;  // memory only
    ModbusMapping modbus;
    std::vector<std::string> ext_list;
    std::string ext_a;
    AttrMap ext_map;
    std::string ext_b;
    IBaseGroup* owner = nullptr;
};

class IBaseGroup {
  public:
    virtual ~IBaseGroup() = default;
    virtual std::unique_ptr<IBaseTag> NewTag() const = 0;
    virtual void Clear();

    IBaseTag* AddTag(std::unique_ptr<IBaseTag> tag);  // sets the owner, appends

    std::string name;
    std::string description;
    int32_t group_flags = 0x23;
    int32_t update_rate = 1000;
    int32_t time_bias = 0;
    float deadband = 0.0f;
    int32_t gi_period = 300;
    AttrMap attrs;
    std::vector<std::unique_ptr<IBaseTag>> tags;
    class IBaseDevice* owner = nullptr;
};

// Column widths of a point-table view (hmi.edi).
struct CColumnWidths {
    int32_t initialised = 0;
    std::vector<uint16_t> widths = std::vector<uint16_t>(18, 80);
    void Set(size_t column, int width);  // clamped to 10..600
};

class IBaseDevice {
  public:
    virtual ~IBaseDevice() = default;
    virtual std::unique_ptr<IBaseGroup> NewGroup() const = 0;
    virtual void Clear();  // delete all groups and the attribute map

    IBaseGroup* AddGroup(std::unique_ptr<IBaseGroup> group);

    std::string name;
    std::string description;
    int32_t flag = 1;
    std::string guid;
    std::string node;
    int32_t diff_user = 0;
    std::string account;
    std::string
        password;  // held in its protected at-rest form (see common/platform/secret_store.h)
    std::string domain;
    std::string da_progid, da_clsid, ae_progid, ae_clsid;
    int32_t delay_load = 0;
    int32_t reload_wait = 60;
    int32_t reserved1 = 0, reserved2 = 0;
    int32_t wait_process = 0;
    std::string process_name;
    int32_t fault_detect = 1;
    int32_t fault_action = 0;
    int32_t fault_timeout = 300;
    AttrMap attrs;
    std::vector<std::unique_ptr<IBaseGroup>> groups;
    int32_t tz_correction = 0;  // minutes, _inf.xml only

    std::string path;       // as written in the project list
    std::string directory;  // absolute
    CColumnWidths column_widths;
};

// ---- edit model ----

class CRSTag : public IBaseTag {};

class CRSGroup : public IBaseGroup {
  public:
    std::unique_ptr<IBaseTag> NewTag() const override { return std::make_unique<CRSTag>(); }
    void Clear() override;
    // The index is not kept up to date by AddTag: rebuild it after loading, renaming or
    // removing tags.
    void RebuildNameIndex();
    CRSTag* FindTag(const std::string& name) const;  // case-insensitive
    std::string NewTagName() const;                  // Tag1, Tag2, ...

    std::unordered_map<std::string, CRSTag*> name_index;  // lower-case name
};

class CRSManager;

class CRSDevice : public IBaseDevice {
  public:
    std::unique_ptr<IBaseGroup> NewGroup() const override { return std::make_unique<CRSGroup>(); }
    std::string NewGroupName() const;  // Group1, Group2, ...
    // Marks the point table unsaved; also marks the project modified.
    void SetDirty(bool dirty);
    // Takes over the configured fields except name, guid, path and attribute map.
    void CopySettingsFrom(const IBaseDevice& other);

    CRSManager* manager = nullptr;
    bool loaded = false;
    bool dirty = false;
};

class CRSManager {
  public:
    explicit CRSManager(std::string project_dir);
    ~CRSManager();

    CRSDevice* FindDeviceByName(const std::string& name) const;
    CRSDevice* FindDeviceByGuid(const std::string& guid) const;
    std::string NewDeviceName() const;                        // os1, os2, ... by free directory
    CRSDevice* AddDevice(std::unique_ptr<CRSDevice> device);  // used by loading: no flags set
    void RemoveDevice(CRSDevice* device);                     // deletes it; marks modified
    void MarkModified() { modified = needs_apply = true; }

    std::string project_dir;
    std::vector<std::unique_ptr<CRSDevice>> devices;
    bool modified = false;
    bool needs_apply = false;
    int32_t dbver = 0;
};

// Copies a tag's configuration except name, flags and the extension fields.
void CopyTagSettings(IBaseTag& to, const IBaseTag& from);

// ---- run model ----

class ITagSubscriber;

// One remote monitor registration on a run tag.
struct TagSubscription {
    ITagSubscriber* session = nullptr;
    CDbTag* tag = nullptr;
    size_t slot = 0;  // its place in the tag's set, so that leaving it costs the same at any size
};

class ITagSubscriber {
  public:
    virtual ~ITagSubscriber() = default;
    virtual void OnTagChanged(CDbTag& tag, TagSubscription& subscription) = 0;
};

// Main thread. Links the subscription to `tag` (adds it to the tag's set).
void AttachSubscription(CDbTag& tag, TagSubscription& subscription);
// Main thread. Takes the subscription out of its tag's set, if it has a tag; constant time.
void DetachSubscription(TagSubscription& subscription);

// Who touches what: the configuration fields (IBaseTag) are written while the model loads, before
// any link or channel starts, and only read afterwards. The rest says its owner below.
class CDbTag : public IBaseTag {
  public:
    int32_t index = -1;              // BuildIndex, main thread
    TagValue value;                  // main thread (the drain of pool 1)
    uint16_t quality_word = 0x0040;  // main thread
    uint32_t update_count = 0;       // main thread
    // The OPC item serving this tag: written by the device's link thread under its model lock,
    // read by that thread (writes are resolved there, not by the requester).
    void* link_item = nullptr;
    bool item_invalid = false;  // the device's link thread, under its model lock
    // The HTTP binding: set by Bind and cleared by ClearBindings on the main thread while the
    // channel is stopped; read by the main thread when values change.
    CTxTag* http = nullptr;
    std::vector<TagSubscription*> subscriptions;  // main thread (remote monitor registrations)

    // A tag that goes leaves its subscriptions without a tag.
    ~CDbTag() override;
    CDbGroup* group() const;
};
class CDbGroup : public IBaseGroup {
  public:
    std::unique_ptr<IBaseTag> NewTag() const override { return std::make_unique<CDbTag>(); }
    // The link group serving this group: the device's link thread, under its model lock.
    void* link_group = nullptr;
};

// What a run device needs of its OPC link; implemented in kestrel/opc.
class IDeviceLink {
  public:
    virtual ~IDeviceLink() = default;
    virtual void SignalStop() = 0;
    // Posts the quit request and waits up to timeout_ms; true when the thread ended.
    virtual bool WaitStopped(int timeout_ms) = 0;
    // Where writes to this device's items are queued (the write route's interface); null when
    // the link takes none.
    virtual IWriteQueue* write_queue() = 0;
};

class CDb;

class CDbDevice : public IBaseDevice {
  public:
    CDbDevice() {
        flag = 3;
        fault_timeout = 120;
    }
    std::unique_ptr<IBaseGroup> NewGroup() const override { return std::make_unique<CDbGroup>(); }

    // ---- the device's link: started and stopped on the main thread while channel threads
    // write through it, so the link and its running state are guarded by one lock ----
    // Takes `link` as the running link (null for a device without an OPC layer): running from now.
    void AttachLink(std::unique_ptr<IDeviceLink> link);
    // Stops taking writes, then asks the link to stop.
    void SignalStopLink();
    // Waits up to timeout_ms for the link thread, then drops the link: not running from now.
    void WaitLinkStopped(int timeout_ms);
    bool running() const;
    // Main thread (tests: the link they attached).
    IDeviceLink* link() const { return link_.get(); }
    // Any thread: runs `queue(IWriteQueue&)` while the link runs and takes writes, under the lock
    // that stopping takes first, so no write reaches a link that was told to stop. False (and
    // `queue` not run) when it does not.
    template <class F>
    bool WithWriteQueue(F&& queue) const {
        std::lock_guard lock(link_mu_);
        IWriteQueue* q = accepting_writes_ && link_ ? link_->write_queue() : nullptr;
        if (q == nullptr) return false;
        queue(*q);
        return true;
    }

    CDb* db = nullptr;
    int32_t time_bias_sec = 0;  // tz_correction * 60
    int64_t retire_stamp = 0;

  private:
    mutable std::mutex link_mu_;
    std::unique_ptr<IDeviceLink> link_;  // written by the main thread under link_mu_
    bool running_ = false;
    bool accepting_writes_ = false;
};

class CDb {
  public:
    explicit CDb(std::string project_dir);
    ~CDb();

    void BuildIndex();
    // Also detaches every subscription from its tag. The table keeps its capacity.
    void ClearIndex();
    CDbTag* FindTag(const std::string& full_name) const;
    CDbTag* TagAt(int32_t index) const;
    size_t TagCount() const { return count_; }
    size_t TableCapacity() const { return table_.size(); }

    CDbDevice* AddDevice(std::unique_ptr<CDbDevice> device);
    CDbDevice* FindDeviceByName(const std::string& name) const;

    // Link control; the factory is set by the application once the OPC layer is there.
    using LinkFactory = std::unique_ptr<IDeviceLink> (*)(CDbDevice&, void* context);
    void SetLinkFactory(LinkFactory factory, void* context) {
        link_factory_ = factory;
        link_context_ = context;
    }
    // Every device with flag bit 0.
    void StartLinks();
    // Every device whose link runs (also one started by hand without flag bit 0).
    void SignalStop();
    void WaitStopped();
    // One device's link (the start and stop commands of a run device); false when it already
    // runs / does not run.
    bool StartLink(CDbDevice& device);
    bool StopLink(CDbDevice& device);

    // Moves every device to the retired list stamped with now_sec.
    void RetireAll(int64_t now_sec);
    // Deletes retired devices stamped at least 60 s before now_sec; returns how many.
    size_t ExpireRetired(int64_t now_sec);

    std::string project_dir;
    std::vector<std::unique_ptr<CDbDevice>> devices;
    std::vector<std::unique_ptr<CDbDevice>> retired;
    int32_t dbver = 0;

  private:
    std::vector<CDbTag*> table_;  // grows in steps of 10000
    size_t count_ = 0;
    std::unordered_map<std::string, CDbTag*> index_;
    LinkFactory link_factory_ = nullptr;
    void* link_context_ = nullptr;
};

// Lower-case "db.%s.%s.%s".
std::string FullTagName(const std::string& device, const std::string& group,
                        const std::string& tag);
// ASCII case-insensitive equality.
bool NameEquals(const std::string& a, const std::string& b);
std::string AsciiLower(std::string s);
// Appends s turned to ASCII lower case.
void AppendLower(std::string& out, std::string_view s);

}  // namespace kestrel
