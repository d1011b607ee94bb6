#pragma once
// The run model (CDb*): the devices, groups and tags the gateway serves, with the flat tag table
// and name index the channels look tags up in.
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "kestrel/core/metrics.h"
#include "kestrel/tagdb/base_model.h"
#include "kestrel/tagdb/device_link.h"
#include "kestrel/tagdb/tag_subscription.h"
#include "kestrel/tagdb/tag_value.h"

namespace kestrel {

class CTxTag;
class CDbGroup;
// Defined by the OPC link (kestrel/opc/link); opaque here, so the link reaches its own objects
// without a cast.
struct CRxLinkItem;
class CRxLinkGroup;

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
    CRxLinkItem* link_item = nullptr;
    bool item_invalid = false;  // the device's link thread, under its model lock
    // The HTTP binding: set by Bind and cleared by ClearBindings on the main thread while the
    // channel is stopped; read by the main thread when values change.
    CTxTag* http = nullptr;
    CTxTag* opcua = nullptr;  // the OPC UA channel's binding, under the same rules
    CTxTag* mqtt = nullptr;   // the MQTT channel's binding, under the same rules
    std::vector<TagSubscription*> subscriptions;  // main thread (remote monitor registrations)

    // A tag that goes leaves its subscriptions without a tag.
    ~CDbTag() override;
    CDbGroup* group() const;
};
class CDbGroup : public IBaseGroup {
  public:
    std::unique_ptr<IBaseTag> NewTag() const override { return std::make_unique<CDbTag>(); }
    // The link group serving this group: the device's link thread, under its model lock.
    CRxLinkGroup* link_group = nullptr;
};

class CDb;

class CDbDevice : public IBaseDevice, public CDeviceLinkControl {
  public:
    CDbDevice() {
        flag = 3;
        fault_timeout = 120;
    }
    std::unique_ptr<IBaseGroup> NewGroup() const override { return std::make_unique<CDbGroup>(); }

    CDb* db = nullptr;
    int32_t time_bias_sec = 0;  // tz_correction * 60
    int64_t retire_stamp = 0;
    // The device's counters, kept in the registry by name so they survive an apply (AddDevice).
    std::shared_ptr<DeviceMetrics> metrics;
    // The link thread's session came up or went down.
    void NoteConnected(bool up) const {
        if (metrics) metrics->NoteConnected(up);
    }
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
    void SetLinkFactory(LinkFactory factory) { link_factory_ = std::move(factory); }
    // Every device with flag bit 0.
    void StartLinks();
    // Every device whose link runs (also one started by hand without flag bit 0).
    void SignalStop();
    void WaitStopped();
    // One device's link (the start and stop commands of a run device); false when it already
    // runs / does not run.
    bool StartLink(CDbDevice& device);
    bool StopLink(CDbDevice& device);

    // Main thread: each device's count of bad-quality tags, afresh (start-up and apply; from
    // then on SetQualityClass keeps it).
    void CountBadQuality() const;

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
    LinkFactory link_factory_;
};

}  // namespace kestrel
