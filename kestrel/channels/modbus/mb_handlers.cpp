/*
 * Turns the bytes received from one Modbus peer into requests and answers. ProcessBlock joins any
 * recently kept partial frame to the new bytes. It then answers either the last complete frame
 * only (latest mode) or every frame found by scanning (scan mode). Dispatch picks the unit by the
 * frame's unit byte and the handler by function code; reads fill the shared answer buffer, and
 * writes go tag by tag through the host's WriteTag. A handler returns 0 when done, -1 for the
 * illegal-address exception or a positive exception code; Dispatch then sends the answer through
 * the host and logs both directions while the host has a monitor.
 */
#include "kestrel/channels/modbus/mb_handlers.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "kestrel/channels/modbus/mb_encoding.h"
#include "kestrel/channels/modbus/mb_frame.h"
#include "kestrel/channels/traffic_record.h"
#include "kestrel/tagdb/run_model.h"
#include "kestrel/write_route/io_writer.h"

namespace kestrel {

namespace {

constexpr size_t kFixedFrame = 12;
constexpr int kMaxReadRegisters = 32760;
constexpr int kMaxByteCountRegisters = 125;  // above: byte count field 0
constexpr int kMaxByteCountBits = 2000;
constexpr int kMaxWriteCoils = 1968;
constexpr int kMaxWriteRegisters = 32760;
constexpr uint8_t kExceptionBit = 0x80;

}  // namespace

CMBRequestHandler::CMBRequestHandler(ModbusUnitMap& units, IModbusHost& host)
    : units_(units), host_(host), answer_(kAnswerSize) {}

void CMBRequestHandler::Show(int32_t direction, const uint8_t* frame, size_t length,
                             const char* fmt, ...) {
    CTrafficMonitor* monitor = host_.monitor();
    if (monitor == nullptr) return;
    va_list ap;
    va_start(ap, fmt);
    monitor->AddV(direction, frame, length, fmt, ap);
    va_end(ap);
}

void CMBRequestHandler::SetAnswerText(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(answer_text_, sizeof answer_text_, fmt, ap);
    va_end(ap);
}

int CMBRequestHandler::ProcessBlock(ModbusPeer& peer, int32_t pflg, const uint8_t* data,
                                    size_t length, uint64_t now_ms) {
    // Kept bytes are joined only when the new read arrives within kMbFrameGapMs of the last read;
    // older kept bytes are dropped.
    const bool carried = !peer.pending.empty() && now_ms - peer.pending_ms <= kMbFrameGapMs;
    const uint8_t* block = data;
    size_t block_length = length;
    if (carried) {
        // The join goes into joined_, not peer.pending, so pending can be emptied below while the
        // block is still read.
        joined_.assign(peer.pending.begin(), peer.pending.end());
        joined_.insert(joined_.end(), data, data + length);
        block = joined_.data();
        block_length = joined_.size();
    }
    std::vector<uint8_t>().swap(peer.pending);  // rarely used: no need to keep its memory
    peer.pending_ms = now_ms;
    if ((pflg & kPflgScanMode) == 0)
        return ProcessLatest(peer, pflg, block, block_length, carried, data, length);
    return ProcessScan(peer, pflg, block, block_length);
}

int CMBRequestHandler::ProcessLatest(ModbusPeer& peer, int32_t pflg, const uint8_t* block,
                                     size_t length, bool carried, const uint8_t* fresh,
                                     size_t fresh_length) {
    const FrameRun run = FindLatestFrames(block, length);
    // Kept bytes that turn out to begin no frame are dropped, and the new read is judged on
    // its own, as if nothing had been kept.
    if (carried && run.count == 0 && run.tail == DecodeStatus::kMalformed)
        return ProcessLatest(peer, pflg, fresh, fresh_length, false, fresh, fresh_length);
    // An incomplete beginning after the run is kept for the next read; malformed trailing bytes
    // are not kept.
    if (run.tail == DecodeStatus::kNeedMore) peer.pending.assign(block + run.rest, block + length);
    // Nothing is complete yet, so no frame is answered.
    if (run.count == 0) return 0;
    // Frames before the answered one, or bytes after it that begin none, were ignored.
    const bool whole = run.count == 1 && run.tail != DecodeStatus::kMalformed;
    // Only the last complete frame is answered; the log line notes when bytes before or after it
    // were ignored.
    Show(kTrafficRx, block + run.last.offset, run.last.length,
         whole ? "ID=%d{%s:%d}" : "ID=%d{%s:%d} 有累积忽略的报文.", peer.id, peer.address.c_str(),
         peer.port);
    Dispatch(peer, pflg, block + run.last.offset, run.last.length);
    return 1;
}

int CMBRequestHandler::ProcessScan(ModbusPeer& peer, int32_t pflg, const uint8_t* block,
                                   size_t length) {
    int dispatched = 0;
    FrameSpan frame;
    size_t pos = 0;
    // Each pass starts after the last dispatched frame; FindNextFrame skips the bytes in between
    // that begin no frame.
    for (;;) {
        const DecodeStatus status = FindNextFrame(block, length, pos, frame);
        // On kNeedMore, the bytes from the first position that can still begin a frame are kept,
        // and the loop ends.
        if (status == DecodeStatus::kNeedMore)
            peer.pending.assign(block + frame.offset, block + length);
        if (status != DecodeStatus::kOk) break;
        ++dispatched;
        Show(kTrafficRx, block + frame.offset, frame.length, "ID=%d{%s:%d}", peer.id,
             peer.address.c_str(), peer.port);
        // If an answer cannot be sent, the rest of the block is neither served nor kept.
        if (!Dispatch(peer, pflg, block + frame.offset, frame.length)) break;  // link closed
        pos = frame.offset + frame.length;
    }
    return dispatched;
}

bool CMBRequestHandler::Dispatch(ModbusPeer& peer, int32_t pflg, const uint8_t* frame,
                                 size_t length) {
    // rx counts every frame handed to Dispatch, whether it is answered or not.
    ++rx_;
    answer_length_ = 0;
    SetAnswerText("ID=%d{%s:%d}", peer.id, peer.address.c_str(), peer.port);
    // A unit byte with no unit is answered with the kExUnitFailure exception.
    ModbusUnit* unit = units_.Find(frame[kMbUnit]);
    int result = kExUnitFailure;
    if (unit != nullptr) {
        const Request r{peer,
                        *unit,
                        pflg,
                        frame,
                        length,
                        frame[kMbFunction],
                        LoadBE16(frame + kMbAddress),
                        LoadBE16(frame + kMbQuantity)};
        switch (r.function) {
            case 1:
            case 2:
                result = ReadBitsRequest(r);
                break;
            case 3:
            case 4:
                result = ReadRegistersRequest(r);
                break;
            case 5:
                result = WriteCoil(r);
                break;
            case 6:
                result = WriteRegister(r);
                break;
            case 15:
                result = WriteCoils(r);
                break;
            case 16:
                result = WriteRegisters(r);
                break;
            default:
                return true;  // never a frame
        }
    }
    // A negative result becomes the illegal-address exception, and a positive one is sent as the
    // exception code; the exception overwrites any answer a handler had begun.
    if (result != 0) Exception(frame, result < 0 ? kExIllegalAddress : result);
    // answer_length_ stays 0 only when a handler chose not to answer, as code 16 does under
    // kPflgNoAnswer16.
    if (answer_length_ == 0) return true;
    // A failed send is not counted in tx, and it tells the caller to stop serving the block.
    if (!host_.SendAnswer(peer, answer_.data(), answer_length_)) return false;
    ++tx_;
    Show(kTrafficTx, answer_.data(), answer_length_, "%s", answer_text_);
    return true;
}

// A write the channel's access refused is answered as a function the server does not offer; any
// other failure as an address it does not accept.
int CMBRequestHandler::WriteFailure(int32_t result) {
    return IsAccessRefusal(result) ? kExIllegalFunction : -1;
}

// Copies the request's first four bytes and unit byte, and sets the length field from the total: a
// read of 10 registers is 29 bytes with a length field of 23.
uint8_t* CMBRequestHandler::BeginAnswer(const Request& r, uint8_t function, size_t total) {
    uint8_t* a = answer_.data();
    std::memcpy(a, r.frame, 4);
    StoreBE16(a + kMbLength, static_cast<uint16_t>(total - kMbUnit));
    a[kMbUnit] = r.frame[kMbUnit];
    a[kMbFunction] = function;
    answer_length_ = total;
    return a;
}

// An exception answer is 9 bytes: the header with length 3, the function code with its high bit
// set (3 becomes 0x83), and the code.
void CMBRequestHandler::Exception(const uint8_t* frame, int code) {
    uint8_t* a = answer_.data();
    std::memcpy(a, frame, 4);
    StoreBE16(a + kMbLength, 3);
    a[kMbUnit] = frame[kMbUnit];
    a[kMbFunction] = static_cast<uint8_t>(frame[kMbFunction] | kExceptionBit);
    a[8] = static_cast<uint8_t>(code);
    answer_length_ = 9;
}

// Codes 5 and 6 answer with the first 12 bytes of the request unchanged.
void CMBRequestHandler::EchoRequest(const Request& r) {
    std::memcpy(answer_.data(), r.frame, kFixedFrame);
    answer_length_ = kFixedFrame;
}

void CMBRequestHandler::ShortAnswer(const Request& r) {
    uint8_t* a = BeginAnswer(r, r.function, kFixedFrame);
    StoreBE16(a + kMbAddress, r.address);
    StoreBE16(a + kMbQuantity, r.quantity);
}

bool CMBRequestHandler::QualityGated(const Request& r, const CDbTag& tag, const char* what) {
    // Gating applies only under kPflgQualityGate; a tag of any other quality than kQualityGood
    // then blocks the write, and the caller answers kExUnitFailure.
    if ((r.pflg & kPflgQualityGate) == 0 || tag.value.quality == kQualityGood) return false;
    Show(kTrafficRx, nullptr, 0, "%s:%s 异常. 原因:该标签质量戳为:%d(非零禁止写)", what,
         TagFullName(tag).c_str(), tag.value.quality);
    return true;
}

int CMBRequestHandler::ReadBitsRequest(const Request& r) {
    const int q = r.quantity;
    if (q < 1) return -1;
    // Quantity 10 needs 2 data bytes, which makes an 11-byte answer.
    const size_t bytes = static_cast<size_t>((q + 7) / 8);
    uint8_t* a = BeginAnswer(r, r.function, 9 + bytes);
    // Up to 2000 bits, the byte count field holds the data size (2000 gives 250); above that it is
    // 0, while the data still runs to (q+7)/8 bytes.
    a[8] = static_cast<uint8_t>(q <= kMaxByteCountBits ? bytes : 0);
    ReadBits(r.unit, r.function, r.address, q, a + 9);
    SetAnswerText("ID=%d{%s:%d} Responed:%02d", r.peer.id, r.peer.address.c_str(), r.peer.port,
                  r.function);
    return 0;
}

int CMBRequestHandler::ReadRegistersRequest(const Request& r) {
    const int q = r.quantity;
    if (q < 1 || q > kMaxReadRegisters) return -1;
    const size_t bytes = static_cast<size_t>(q) * 2;
    uint8_t* a = BeginAnswer(r, r.function, 9 + bytes);
    // Quantity 200 sends 400 data bytes with a byte count field of 0.
    a[8] = static_cast<uint8_t>(q <= kMaxByteCountRegisters ? bytes : 0);
    ReadRegisters(r.unit, r.function, r.address, q, a + 9);
    SetAnswerText("ID=%d{%s:%d} Response:%02d", r.peer.id, r.peer.address.c_str(), r.peer.port,
                  r.function);
    return 0;
}

int CMBRequestHandler::WriteCoil(const Request& r) {
    CDbTag* tag = FindAreaTag(r.unit.area(kAreaCoils), r.address);
    if (tag == nullptr) {
        Show(kTrafficRx, nullptr, 0, "5号写指令 异常. 未找到地址为:%d 的标签", r.address);
        return -1;
    }
    if (QualityGated(r, *tag, "5号写标签")) return kExUnitFailure;
    // Any nonzero value field writes 1, so 0xFF00 writes 1 and 0x0000 writes 0.
    const int32_t result =
        host_.WriteTag(r.peer, r.unit, *tag, Value::Int32(r.quantity != 0 ? 1 : 0));
    Show(kTrafficRx, nullptr, 0, "5号写指令 标签:%s 地址:%d 指令:%04X Ret:%d",
         TagFullName(*tag).c_str(), r.address, r.quantity, result);
    if (result != 0) return WriteFailure(result);
    EchoRequest(r);
    SetAnswerText("ID=%d{%s:%d} Responsed Func:5", r.peer.id, r.peer.address.c_str(), r.peer.port);
    return 0;
}

int CMBRequestHandler::WriteRegister(const Request& r) {
    CDbTag* tag = FindAreaTag(r.unit.area(kAreaHolding), r.address);
    if (tag == nullptr) {
        Show(kTrafficRx, nullptr, 0, "6号写指令 异常. 未找到地址为:%d 的标签", r.address);
        return -1;
    }
    if (QualityGated(r, *tag, "6号写标签")) return kExUnitFailure;
    // Only codes 0 to 4, the bit and 16-bit encodings, can be written through a single register.
    if (tag->modbus.format > kEncS16LowHigh) {
        Show(kTrafficRx, nullptr, 0, "6号写指令 失败! 不支持的数据格式. 标签:%s 地址:%d",
             TagFullName(*tag).c_str(), r.address);
        return -1;
    }
    Value value;
    // For code 6 the value sits where other codes carry the quantity, so those two bytes are
    // decoded as the tag's register.
    DecodeRegisters(*tag, r.frame + kMbQuantity, 0, 2, value);  // two bytes: cannot fail
    const int32_t result = host_.WriteTag(r.peer, r.unit, *tag, std::move(value));
    Show(kTrafficRx, nullptr, 0, "6号写指令 标签:%s 地址:%d 指令:%04X Ret:%d",
         TagFullName(*tag).c_str(), r.address, r.quantity, result);
    if (result != 0) return WriteFailure(result);
    EchoRequest(r);
    SetAnswerText("ID=%d{%s:%d} Repsoned Func:6", r.peer.id, r.peer.address.c_str(), r.peer.port);
    return 0;
}

int CMBRequestHandler::WriteCoils(const Request& r) {
    const int q = r.quantity;
    if (q == 0 || q > kMaxWriteCoils) return -1;
    const RegisterArea* area = r.unit.area(kAreaCoils);
    if (area == nullptr) {
        Show(kTrafficRx, nullptr, 0, "15号写指令 未配置 01号 线圈功能区");
        return -1;
    }
    // The frame holds 13 + byte count bytes for every quantity that gets here.
    const int byte_count = r.frame[kMbByteCount];
    const uint8_t* data = r.frame + kMbData;
    int counted = 0;
    // Bits are taken low bit first: coil address+8k+b comes from bit b of byte k, so byte 0x05 at
    // address 100 writes 1 to coils 100 and 102 and 0 to the other mapped coils up to 107; bits
    // past the quantity are skipped.
    for (int k = 0; k < byte_count; ++k) {
        for (int b = 0; b < 8; ++b) {
            const int i = 8 * k + b;
            if (i >= q) continue;
            CDbTag* tag = FindAreaTag(area, r.address + i);
            if (tag == nullptr) continue;
            // A gated tag or a failed write ends the request there; coils written before it stay
            // written.
            if (QualityGated(r, *tag, "6号写标签")) return kExUnitFailure;
            ++counted;
            const int32_t bit = (data[k] >> b) & 1;
            const int32_t result = host_.WriteTag(r.peer, r.unit, *tag, Value::Int32(bit));
            if (result != 0) return WriteFailure(result);
        }
    }
    Show(kTrafficRx, nullptr, 0, "15号写指令 解析成批量标签操作执行,有效标签数量:%d", counted);
    if (counted == 0) return -1;  // no coil of the range is mapped: nothing was written
    ShortAnswer(r);
    SetAnswerText("%s:%d Repsoned Func:15", r.peer.address.c_str(), r.peer.port);
    return 0;
}

int CMBRequestHandler::WriteRegisters(const Request& r) {
    const int q = r.quantity;
    if (q == 0 || q > kMaxWriteRegisters) return -1;
    // The data length comes from the length field, bounded by the bytes the frame really has.
    const int declared = static_cast<int>(LoadBE16(r.frame + kMbLength)) - 7;
    const int in_frame = static_cast<int>(r.length) - static_cast<int>(kMbData);
    const int data_length = declared < 0 ? 0 : (declared < in_frame ? declared : in_frame);
    const RegisterArea* area = r.unit.area(kAreaHolding);
    if (area == nullptr) {
        Show(kTrafficRx, nullptr, 0, "16号写指令 未配置 03号 保持寄存器功能区");
        return -1;
    }
    const uint8_t* data = r.frame + kMbData;
    int counted = 0;
    bool denied = false;  // a write the channel's access refused: exception 1 when none went
    // Each register address in the range is tried as a tag start; a tag found there decodes from
    // byte offset 2 × i of the data.
    for (int i = 0; i < q; ++i) {
        CDbTag* tag = FindAreaTag(area, r.address + i);
        if (tag == nullptr) continue;
        // As with coils, a gated tag ends the request, and registers written before it stay
        // written.
        if (QualityGated(r, *tag, "6号写标签")) return kExUnitFailure;
        Value value;
        int outcome = DecodeRegisters(*tag, data, 2 * i, data_length, value);
        if (outcome == 0) {
            outcome = host_.WriteTag(r.peer, r.unit, *tag, std::move(value));
            denied = denied || WriteFailure(outcome) == kExIllegalFunction;
        }
        // A failed decode or a negative write result is logged, and the loop goes on with the next
        // register; any result of 0 or above counts the tag.
        if (outcome < 0) {
            Show(kTrafficRx, nullptr, 0,
                 "16号写指令 解析成批量标签操作执行 出现错误! 标签:%s Ret:%d",
                 TagFullName(*tag).c_str(), outcome);
        } else {
            ++counted;
        }
    }
    Show(kTrafficRx, nullptr, 0, "16号写指令 解析成批量标签操作执行,有效标签数量:%d", counted);
    // Nothing was written: the master must not take it as done.
    if (counted == 0) return denied ? kExIllegalFunction : -1;
    // The zero-count check comes first, so this flag suppresses the answer only when at least one
    // tag was counted.
    if ((r.pflg & kPflgNoAnswer16) != 0) return 0;
    ShortAnswer(r);
    SetAnswerText("%s:%d Repsoned Func:16", r.peer.address.c_str(), r.peer.port);
    return 0;
}

}  // namespace kestrel
