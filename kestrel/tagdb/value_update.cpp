#include "kestrel/tagdb/value_update.h"

#include "kestrel/tagdb/object_pool.h"
#include "kestrel/tagdb/time_convert.h"
#include "kestrel/tagdb/tx_tag.h"

namespace kestrel {

namespace {

constexpr int64_t kYear1900 = -2208988800;  // 1900-01-01 00:00:00 UTC
constexpr uint16_t kQualityGoodBits = 0xC0;

int32_t DeviceBiasOf(const CDbTag& tag) {
    if (!tag.owner || !tag.owner->owner) return 0;
    return static_cast<const CDbDevice*>(tag.owner->owner)->time_bias_sec;
}

}  // namespace

void ApplyUpdate(CDbTag& tag, uint8_t kind, ValueNumber number, std::string_view text,
                 uint16_t quality, uint64_t file_time) {
    ++tag.update_count;
    TagValue& value = tag.value;
    value.kind = kind;
    value.number = number;
    if (kind == kValueText)
        value.text.assign(text);
    else
        value.text.clear();  // keeps the capacity: no allocation next time

    int64_t utc_seconds = 0;
    uint16_t milliseconds = 0;
    if (FileTimeToUnix(file_time, utc_seconds, milliseconds) != 0) {
        value.time_sec = 0;
        value.time_ms = 0;
    } else {
        const int64_t bias = DeviceBiasOf(tag);
        const int64_t local = utc_seconds < kYear1900 ? 0 : UtcFieldsAsLocalSeconds(utc_seconds);
        value.time_sec = static_cast<int32_t>(local + bias);
        value.time_ms = milliseconds;
    }

    tag.quality_word = quality;
    SetQualityClass(tag, QualityClassOf(quality));
    NotifyChanged(tag);
}

// Counted at the change, not by a sweep of every tag: a sweep of 100,000 tags scattered over
// the heap costs milliseconds of the main thread. A retired device's tags count no more (the
// new configuration counted its own at the start of its links).
void SetQualityClass(CDbTag& tag, uint8_t quality) {
    const bool was_bad = tag.value.quality == kQualityBad;
    tag.value.quality = quality;
    if (was_bad == (quality == kQualityBad)) return;
    const CDbGroup* group = tag.group();
    const auto* device = group != nullptr ? static_cast<const CDbDevice*>(group->owner) : nullptr;
    if (device == nullptr || !device->metrics || device->retire_stamp != 0) return;
    device->metrics->bad_quality_tags.fetch_add(was_bad ? -1 : 1, std::memory_order_relaxed);
}

namespace {

void CopyToChannel(const CDbTag& tag, CTxTag* tx, int32_t kind) {
    if (tx == nullptr || tx->channel_kind != kind || tx->change_pool == nullptr) return;
    PoolItem item;
    item.kind = kPoolValue;
    item.value = tag.value;
    item.value.owner = tx;
    tx->change_pool->Push(std::move(item));
}

}  // namespace

void NotifyChanged(CDbTag& tag) {
    CopyToChannel(tag, tag.http, kTxChannelHttp);
    CopyToChannel(tag, tag.opcua, kTxChannelOpcUa);
    CopyToChannel(tag, tag.mqtt, kTxChannelMqtt);
    if (tag.owner && (tag.owner->group_flags & kGroupGoodOnly) &&
        (tag.quality_word & kQualityGoodBits) != kQualityGoodBits)
        return;
    // By index: a session may drop its registration while being told.
    for (size_t i = 0; i < tag.subscriptions.size(); ++i) {
        TagSubscription* subscription = tag.subscriptions[i];
        if (subscription->session) subscription->session->OnTagChanged(tag, *subscription);
    }
}

}  // namespace kestrel
