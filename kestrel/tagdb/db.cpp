// The run model: device list, flat tag table, name index, starting links and retirement.
#include <algorithm>

#include "kestrel/tagdb/run_model.h"

namespace kestrel {

namespace {

constexpr size_t kTableStep = 10000;
constexpr int kLinkStopWaitMs = 30000;
// ExpireRetired deletes a device once now_sec minus its retire_stamp reaches 60. Retired at 1000,
// it is kept at 1059 and deleted at 1060.
constexpr int64_t kRetireDelaySec = 60;

}  // namespace

CDbGroup* CDbTag::group() const {
    return static_cast<CDbGroup*>(owner);
}

// Sessions that still hold a subscription see a null tag instead of a dangling one, and
// DetachSubscription then does nothing for them.
CDbTag::~CDbTag() {
    for (TagSubscription* subscription : subscriptions) subscription->tag = nullptr;
}

void AttachSubscription(CDbTag& tag, TagSubscription& subscription) {
    subscription.tag = &tag;
    // The slot is the position the push below fills, so set[slot] points back at this
    // subscription.
    subscription.slot = tag.subscriptions.size();
    tag.subscriptions.push_back(&subscription);
}

void DetachSubscription(TagSubscription& subscription) {
    CDbTag* tag = subscription.tag;
    if (tag == nullptr) return;
    subscription.tag = nullptr;
    auto& set = tag->subscriptions;
    const size_t slot = subscription.slot;
    // A slot that does not point back at this subscription leaves the set as it is, although the
    // subscription has already lost its tag.
    if (slot >= set.size() || set[slot] != &subscription) return;
    // Order within the set does not matter; NotifyChanged walks it by index.
    TagSubscription* last = set.back();
    // Example: detaching A from [A, B, C] moves C to slot 0 and gives [C, B]. When the
    // subscription is itself last, it overwrites itself and the pop removes it.
    set[slot] = last;
    last->slot = slot;
    set.pop_back();
}

// The table starts with 10000 empty slots.
CDb::CDb(std::string dir) : project_dir(std::move(dir)), table_(kTableStep, nullptr) {}

CDb::~CDb() = default;

void CDb::BuildIndex() {
    // Clearing first restarts the numbering, so tags get indexes 0 to total-1 in device, group and
    // tag order.
    ClearIndex();
    size_t total = 0;
    for (auto& device : devices)
        for (auto& group : device->groups) total += group->tags.size();
    // The table grows whenever it becomes full, to count + 10000 rounded up to a multiple of
    // 10000; after `total` appends that is the next multiple of 10000 above total. Sizing it
    // once gives the same table without the intermediate copies.
    size_t capacity = (total / kTableStep + 1) * kTableStep;
    // Example: 25000 tags give 30000 slots, and exactly 20000 also give 30000. The table never
    // shrinks.
    if (capacity > table_.size()) table_.resize(capacity, nullptr);
    index_.reserve(total);

    // One key buffer is reused: resize cuts it back to the "db.device." or group prefix before
    // each new name is appended.
    std::string key;
    for (auto& device : devices) {
        key.assign("db.");
        AppendLower(key, device->name);
        key.push_back('.');
        const size_t device_len = key.size();
        for (auto& group : device->groups) {
            key.resize(device_len);
            AppendLower(key, group->name);
            key.push_back('.');
            const size_t group_len = key.size();
            for (auto& base_tag : group->tags) {
                auto* tag = static_cast<CDbTag*>(base_tag.get());
                tag->index = static_cast<int32_t>(count_);
                table_[count_++] = tag;
                key.resize(group_len);
                AppendLower(key, tag->name);
                // A later tag whose name differs only in case still gets a table slot and an
                // index, but the name lookup finds only the first.
                index_.try_emplace(key, tag);  // the first tag in walk order keeps the name
            }
        }
    }
}

void CDb::ClearIndex() {
    for (size_t i = 0; i < count_; ++i) {
        CDbTag* tag = table_[i];
        // Every subscription on an indexed tag loses its tag, and the tag's set is emptied.
        for (TagSubscription* subscription : tag->subscriptions) subscription->tag = nullptr;
        tag->subscriptions.clear();
        table_[i] = nullptr;
    }
    count_ = 0;
    index_.clear();
}

CDbTag* CDb::FindTag(const std::string& full_name) const {
    // The lookup key is lowered, so names match regardless of ASCII case.
    auto it = index_.find(AsciiLower(full_name));
    return it == index_.end() ? nullptr : it->second;
}

CDbTag* CDb::TagAt(int32_t index) const {
    // Negative or out-of-range indexes, such as the -1 of an unindexed tag, give null.
    if (index < 0 || static_cast<size_t>(index) >= count_) return nullptr;
    return table_[static_cast<size_t>(index)];
}

CDbDevice* CDb::AddDevice(std::unique_ptr<CDbDevice> device) {
    device->db = this;
    // A device that already has metrics keeps them; otherwise they are looked up by the device's
    // name.
    if (!device->metrics) device->metrics = Metrics().Device(device->name);
    devices.push_back(std::move(device));
    return devices.back().get();
}

CDbDevice* CDb::FindDeviceByName(const std::string& name) const {
    for (auto& device : devices)
        if (NameEquals(device->name, name)) return device.get();
    return nullptr;
}

bool CDb::StartLink(CDbDevice& device) {
    if (device.running()) return false;
    // Without a factory a null link is attached, and the device still counts as running.
    device.AttachLink(link_factory_ ? link_factory_(device) : nullptr);
    return true;
}

bool CDb::StopLink(CDbDevice& device) {
    if (!device.running()) return false;
    device.SignalStopLink();
    device.WaitLinkStopped(kLinkStopWaitMs);
    return true;
}

void CDb::StartLinks() {
    // A device the configuration no longer has leaves the metrics here (start-up and apply).
    std::vector<std::string> names;
    // The metrics keep only the names present now, and bad-quality counts are taken before any
    // link starts.
    for (auto& device : devices) names.push_back(device->name);
    Metrics().RetainDevices(names);
    CountBadQuality();
    // Only devices with the enabled bit set are started.
    for (auto& device : devices)
        if (device->flag & kDeviceEnabled) StartLink(*device);
}

void CDb::CountBadQuality() const {
    for (const auto& device : devices) {
        if (!device->metrics) continue;
        int64_t bad = 0;
        for (const auto& group : device->groups)
            for (const auto& tag : group->tags)
                bad += static_cast<const CDbTag&>(*tag).value.quality == kQualityBad;
        device->metrics->bad_quality_tags.store(bad, std::memory_order_relaxed);
    }
}

void CDb::SignalStop() {
    // Every link is signalled before WaitStopped waits on any, so the links wind down together
    // rather than one timeout after another.
    for (auto& device : devices)
        if (device->running()) device->SignalStopLink();
}

void CDb::WaitStopped() {
    for (auto& device : devices)
        if (device->running()) device->WaitLinkStopped(kLinkStopWaitMs);
}

void CDb::RetireAll(int64_t now_sec) {
    for (auto& device : devices) {
        device->retire_stamp = now_sec;
        // The device objects live on in retired, with their stamp, until ExpireRetired removes
        // them.
        retired.push_back(std::move(device));
    }
    devices.clear();
}

size_t CDb::ExpireRetired(int64_t now_sec) {
    // remove_if keeps the surviving devices in their order and moves the expired ones to the tail,
    // which is counted and then erased.
    auto expired = std::remove_if(retired.begin(), retired.end(), [now_sec](const auto& device) {
        return now_sec - device->retire_stamp >= kRetireDelaySec;
    });
    size_t n = static_cast<size_t>(retired.end() - expired);
    retired.erase(expired, retired.end());
    return n;
}

}  // namespace kestrel
