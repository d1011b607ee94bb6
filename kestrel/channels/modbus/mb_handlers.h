#pragma once
// The protocol side of the Modbus server: what a received block means, one handler per function
// code, exception answers. It knows no socket: answers leave through IModbusHost::SendAnswer,
// writes through IModbusHost::WriteTag, so the whole path can be driven from byte arrays.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "kestrel/channels/modbus/mb_register_map.h"
#include "kestrel/tagdb/tag_value.h"

namespace kestrel {

class CTrafficMonitor;

// pflg bits of the Modbus channel.
constexpr int32_t kPflgScanMode = 0x2;     // answer every frame of a block, skip garbage
constexpr int32_t kPflgNoAnswer16 = 0x4;   // function code 16 gets no answer
constexpr int32_t kPflgQualityGate = 0x8;  // refuse writes to tags whose quality is not good

constexpr uint64_t kMbFrameGapMs = 250;

// Exception codes.
constexpr int kExIllegalFunction = 1;  // writes on a channel whose access refuses them
constexpr int kExIllegalAddress = 2;   // address or data not accepted, any failed write
constexpr int kExUnitFailure = 4;      // unit not served; quality-gated write

struct ModbusPeer {
    int32_t id = 0;
    std::string address;  // dotted
    int port = 0;
    // The beginning of a frame that the next read completes: TCP is a stream, and converters
    // cut frames anywhere. Never longer than kMbMaxFrame.
    std::vector<uint8_t> pending;
    uint64_t pending_ms = 0;  // uptime of the read that last added to it
};

// A kept beginning that no read continues for longer than this is dropped. The pieces of one
// frame follow each other within milliseconds (a segment held back by Nagle and delayed
// acknowledgements within 200 ms), while a master that gave up on an answer sends its next
// request later than this: a frame cut short must not take that request in as its data.

class IModbusHost {
  public:
    virtual ~IModbusHost() = default;
    // The monitor window's records; null when the window does not exist.
    virtual CTrafficMonitor* monitor() = 0;
    // The IoWrite route for one tag, asked by `peer`; shows its own failure text.
    virtual int32_t WriteTag(const ModbusPeer& peer, ModbusUnit& unit, CDbTag& tag,
                             Value value) = 0;
    // Sends one answer whole. False when it could not and the connection was closed.
    virtual bool SendAnswer(ModbusPeer& peer, const uint8_t* data, size_t length) = 0;
};

class CMBRequestHandler {
  public:
    static constexpr size_t kAnswerSize = 0x20000;

    CMBRequestHandler(ModbusUnitMap& units, IModbusHost& host);

    // One received block, in latest-request or scan mode as `pflg` says, after what the peer
    // kept of the previous one unless that is older than kMbFrameGapMs at `now_ms` (uptime).
    // Returns the number of frames dispatched; the connection counts as active when it is
    // not 0.
    int ProcessBlock(ModbusPeer& peer, int32_t pflg, const uint8_t* data, size_t length,
                     uint64_t now_ms);
    // Runs the handler of one complete frame and sends its answer, if any. False when the
    // answer could not be sent.
    bool Dispatch(ModbusPeer& peer, int32_t pflg, const uint8_t* frame, size_t length);

    uint32_t rx() const { return rx_; }
    uint32_t tx() const { return tx_; }

  private:
    struct Request {
        ModbusPeer& peer;
        ModbusUnit& unit;
        int32_t pflg;
        const uint8_t* frame;
        size_t length;
        uint8_t function;
        uint16_t address;
        uint16_t quantity;  // the value field for codes 5 and 6
    };

    // `carried`: the block begins with what the peer kept from before, followed by the
    // `fresh` bytes of this read.
    int ProcessLatest(ModbusPeer& peer, int32_t pflg, const uint8_t* block, size_t length,
                      bool carried, const uint8_t* fresh, size_t fresh_length);
    int ProcessScan(ModbusPeer& peer, int32_t pflg, const uint8_t* block, size_t length);

    // Each returns 0 when it prepared its answer (possibly none), a negative result for
    // exception 2 or a positive exception code.
    int ReadBitsRequest(const Request& r);
    int ReadRegistersRequest(const Request& r);
    int WriteCoil(const Request& r);
    int WriteRegister(const Request& r);
    int WriteCoils(const Request& r);
    int WriteRegisters(const Request& r);

    // True when the quality gate refuses the tag (and says why).
    bool QualityGated(const Request& r, const CDbTag& tag, const char* what);
    // Bytes 0-3 of the request, the length field, unit id and function code.
    uint8_t* BeginAnswer(const Request& r, uint8_t function, size_t total);
    void EchoRequest(const Request& r);
    void ShortAnswer(const Request& r);  // header, address, quantity: codes 15 and 16
    void Exception(const uint8_t* frame, int code);
    static int WriteFailure(int32_t result);
    void Show(int32_t direction, const uint8_t* frame, size_t length, const char* fmt, ...)
        __attribute__((format(printf, 5, 6)));
    void SetAnswerText(const char* fmt, ...) __attribute__((format(printf, 2, 3)));

    ModbusUnitMap& units_;
    IModbusHost& host_;
    std::vector<uint8_t> answer_;
    size_t answer_length_ = 0;
    std::vector<uint8_t> joined_;  // a peer's kept bytes followed by its new read
    char answer_text_[256] = {};
    uint32_t rx_ = 0;
    uint32_t tx_ = 0;
};

}  // namespace kestrel
