// A received stream through the Modbus protocol side: the first byte picks the protocol flags
// (block mode, no answer to code 16, quality gate), the second the size of the reads the rest
// arrives in (low 7 bits; 0: one read) and, with its top bit, reads far enough apart that a kept
// frame beginning is dropped. Every answer must fit the answer buffer and carry a length field
// that matches it; a connection never keeps more than the largest frame; and in scan mode,
// reads close together give the same answers wherever the stream was cut.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "kestrel/channels/modbus/mb_frame.h"
#include "kestrel/channels/modbus/mb_handlers.h"
#include "kestrel/channels/modbus/tests/test_support.h"
#include "kestrel/channels/traffic_record.h"
#include "kestrel/write_route/io_writer.h"

namespace {

using namespace kestrel;

class FuzzHost : public IModbusHost {
  public:
    CTrafficMonitor* monitor() override { return &rows; }
    int32_t WriteTag(const ModbusPeer&, ModbusUnit&, CDbTag& tag, Value) override {
        return (tag.flags & kTagWritable) != 0 ? 0 : kIoWriteForbidden;
    }
    bool SendAnswer(ModbusPeer&, const uint8_t* data, size_t length) override {
        if (length < 9 || length > CMBRequestHandler::kAnswerSize) abort();
        // Codes 5 and 6 echo the request, length field included; every other answer is built.
        const bool echo = data[kMbFunction] == 5 || data[kMbFunction] == 6;
        if (!echo && LoadBE16(data + kMbLength) != length - kMbUnit) abort();
        answers.insert(answers.end(), data, data + length);
        // Unit 255 plays a connection whose send fails, which ends a scan-mode block early.
        closed = data[kMbUnit] == 0xFF;
        return !closed;
    }
    CTrafficMonitor rows{"Modbus服务"};
    std::vector<uint8_t> answers;  // everything sent, in order
    bool closed = false;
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

// Feeds the stream in reads of `piece` bytes (0: one read), `gap_ms` apart, until the connection
// closes; returns what was sent.
std::vector<uint8_t> Feed(Fixture& f, int32_t pflg, const uint8_t* data, size_t size, size_t piece,
                          uint64_t gap_ms) {
    f.peer.pending.clear();
    f.host.answers.clear();
    f.host.closed = false;
    if (piece == 0) piece = size;
    uint64_t now_ms = 0;
    for (size_t pos = 0; pos < size && !f.host.closed; pos += piece, now_ms += gap_ms) {
        f.handler.ProcessBlock(f.peer, pflg, data + pos, std::min(piece, size - pos), now_ms);
        if (f.peer.pending.size() >= kMbMaxFrame) abort();
    }
    return f.host.answers;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Fixture* fixture = new Fixture();
    if (size < 2) return 0;
    const int32_t pflg = data[0] & (kPflgScanMode | kPflgNoAnswer16 | kPflgQualityGate);
    const size_t piece = data[1] & 0x7F;
    const uint64_t gap_ms = (data[1] & 0x80) != 0 ? kMbFrameGapMs + 1 : 0;
    const std::vector<uint8_t> answers = Feed(*fixture, pflg, data + 2, size - 2, piece, gap_ms);
    if ((pflg & kPflgScanMode) != 0 && piece != 0 && gap_ms == 0 &&
        Feed(*fixture, pflg, data + 2, size - 2, 0, 0) != answers)
        abort();
    return 0;
}
