// One received block through the Modbus protocol side: the first byte picks the protocol flags
// (block mode, no answer to code 16, quality gate), the rest is the block. Every answer must fit
// the answer buffer and carry a length field that matches it.
#include <cstdint>
#include <cstdlib>

#include "kestrel/channels/modbus/mb_frame.h"
#include "kestrel/channels/modbus/mb_handlers.h"
#include "kestrel/channels/modbus/tests/test_support.h"
#include "kestrel/channels/traffic_record.h"

namespace {

using namespace kestrel;

class FuzzHost : public IModbusHost {
  public:
    CTrafficMonitor* monitor() override { return &rows; }
    int32_t WriteTag(ModbusUnit&, CDbTag& tag, IoWriteValue) override {
        return (tag.flags & kTagWritable) != 0 ? 0 : kIoWriteForbidden;
    }
    bool SendAnswer(ModbusPeer&, const uint8_t* data, size_t length) override {
        if (length < 9 || length > CMBRequestHandler::kAnswerSize) abort();
        // Codes 5 and 6 echo the request, length field included; every other answer is built.
        const bool echo = data[kMbFunction] == 5 || data[kMbFunction] == 6;
        if (!echo && LoadBE16(data + kMbLength) != length - kMbUnit) abort();
        // Unit 255 plays a connection whose send fails, which ends a scan-mode block early.
        return data[kMbUnit] != 0xFF;
    }
    CTrafficMonitor rows{"Modbus服务"};
};

struct Fixture {
    Fixture() {
        using mbtest::IntValue;
        using mbtest::RealValue;
        using mbtest::TextValue;
        db.Add("c0", 1, 0, 1, 0, 1, IntValue(1));
        db.Add("c1", 1, 1, 1, 0, 1, IntValue(0))->flags &= ~kTagWritable;
        db.Add("d0", 2, 3, 1, 0, 1, IntValue(1));
        db.Add("bits", 3, 0, 0, 3, 1, IntValue(1));
        db.Add("bits_far", 3, 0, 0, 20, 1, IntValue(1));
        db.Add("bad", 3, 1, 1, 0, 1, IntValue(7, kQualityBad));
        for (uint16_t code = 1; code < 23; ++code) {
            db.Add("e" + std::to_string(code), code % 2 == 0 ? 3 : 4,
                   static_cast<uint16_t>(2 + 4 * code), code, 3, 1,
                   code >= 13 ? RealValue(-1.25) : IntValue(-3));
        }
        db.Add("text", 3, 65534, 22, 4, 1, TextValue("中文abc"));
        db.Add("other_unit", 3, 0, 1, 0, 2, IntValue(5));
        db.Build();
        map.Bind(db.db);
        map.Finish();
        peer.id = 1;
        peer.address = "127.0.0.1";
        peer.port = 502;
    }
    mbtest::TestDb db;
    ModbusUnitMap map;
    FuzzHost host;
    CMBRequestHandler handler{map, host};
    ModbusPeer peer;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Fixture* fixture = new Fixture();
    if (size == 0) return 0;
    const int32_t pflg = data[0] & (kPflgScanMode | kPflgNoAnswer16 | kPflgQualityGate);
    fixture->handler.ProcessBlock(fixture->peer, pflg, data + 1, size - 1);
    return 0;
}
