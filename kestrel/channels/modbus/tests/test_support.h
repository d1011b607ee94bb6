#pragma once
// A small run database and a device link that records what it is asked to write, shared by the
// Modbus tests and the fuzz target.
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "kestrel/channels/channel.h"
#include "kestrel/channels/traffic_record.h"
#include "kestrel/tagdb/run_model.h"
#include "kestrel/write_route/io_write_request.h"

namespace kestrel::mbtest {

// Records a copy of every queued request, then answers it at once through its answer sink, as a
// link thread would after the OPC write.
class FakeLink : public IDeviceLink, public IWriteQueue {
  public:
    void SignalStop() override {}
    bool WaitStopped(int) override { return true; }
    IWriteQueue* write_queue() override { return this; }
    void QueueWrite(std::unique_ptr<IoWriteRequest> request) override {
        writes.push_back(*request);
        request->result = 0;
        request->result_text = "done";
        DeliverWriteAnswer(std::move(request));
    }
    std::vector<IoWriteRequest> writes;
};

inline TagValue IntValue(int32_t v, uint8_t quality = kQualityGood) {
    TagValue t;
    t.kind = kValueInt32;
    t.number.i32 = v;
    t.quality = quality;
    return t;
}
inline TagValue Int64Value(int64_t v) {
    TagValue t;
    t.kind = kValueInt64;
    t.number.i64 = v;
    t.quality = kQualityGood;
    return t;
}
inline TagValue RealValue(double v) {
    TagValue t;
    t.kind = kValueFloat64;
    t.number.f64 = v;
    t.quality = kQualityGood;
    return t;
}
inline TagValue TextValue(std::string v) {
    TagValue t;
    t.kind = kValueText;
    t.text = std::move(v);
    t.quality = kQualityGood;
    return t;
}

// One device "dev" with one group "grp"; tags are added mapped, then Build() indexes them.
struct TestDb {
    CDb db{"/nonexistent"};
    CDbDevice* device = nullptr;
    CDbGroup* group = nullptr;
    FakeLink* link = nullptr;

    TestDb() {
        auto d = std::make_unique<CDbDevice>();
        d->name = "dev";
        device = db.AddDevice(std::move(d));
        group = static_cast<CDbGroup*>(device->AddGroup(device->NewGroup()));
        group->name = "grp";
    }

    CDbTag* Add(const std::string& name, uint16_t function, uint16_t address, uint16_t format = 1,
                uint16_t count = 0, uint16_t unit = 1, TagValue value = IntValue(0)) {
        auto* tag = static_cast<CDbTag*>(group->AddTag(group->NewTag()));
        tag->name = name;
        tag->flags |= kTagModbusMapped;
        tag->modbus.function = function;
        tag->modbus.address = address;
        tag->modbus.format = format;
        tag->modbus.bit_offset = count;
        tag->modbus.unit = unit;
        tag->value = std::move(value);
        return tag;
    }
    void Build() { db.BuildIndex(); }
    // The device's link runs and records writes.
    void StartLink() {
        auto l = std::make_unique<FakeLink>();
        link = l.get();
        device->AttachLink(std::move(l));
    }
};

// True when a kept monitor row's description contains `text`.
inline bool MonitorHas(const CTrafficMonitor* monitor, std::string_view text,
                       int32_t direction = -1) {
    if (monitor == nullptr) return false;
    for (size_t i = 0; i < monitor->size(); ++i) {
        const TrafficRecord& r = monitor->at(i);
        if ((direction < 0 || r.direction == direction) &&
            r.description.find(text) != std::string::npos)
            return true;
    }
    return false;
}

}  // namespace kestrel::mbtest
