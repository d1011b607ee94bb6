/*
 * Turns each remote monitor message kind into payload bytes and back. Encoders write fields in
 * wire order into a CFSArchive and convert UTF-8 text to GBK where a payload carries display text.
 * Answers holding many items (register answer, data page, snapshot) are built by one Begin call
 * and then one Append call per item. Decoders first reset their output, then read field by field
 * and return kMalformed at the first short read or wrong record marker. Every repeated count
 * passes through ReadCount before anything is reserved, and DecodeLogin alone never fails.
 */
#include "kestrel/remote_monitor/rm_messages.h"

#include <rapidjson/document.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "common/byte_order.h"
#include "common/text_codec.h"
#include "kestrel/remote_monitor/rm_protocol.h"
#include "kestrel/tagdb/catalogue.h"
#include "kestrel/tagdb/run_model.h"
#include "kestrel/tagdb/value_forms.h"
#include "kestrel/tagdb/value_text.h"

namespace kestrel {

namespace {

// The smallest encoded item of each repeated kind: a stated count beyond remaining / size is a
// lie about the payload, refused before anything is reserved for it.
constexpr size_t kMinCatalogueDevice = 5 * 4;  // tag, two empty strings, 0, group count
constexpr size_t kMinCatalogueGroup = 5 * 4;   // tag, two empty strings, tag count, closing 0
// A tag has no record marker: point kind, two string lengths, index and access make five 32-bit
// words.
constexpr size_t kMinCatalogueTag = 5 * 4;
// Name length, reserved, wanted kind, client handle and client ref.
constexpr size_t kMinRegisterEntry = 5 * 4;
constexpr size_t kMinHandlePair = 2 * 4;
constexpr size_t kMinValueRecord = 5 * 4;  // the numeric record of an int32
constexpr size_t kMinSnapshotEntry = 4;    // "not valid"
// Two empty strings, each only its 32-bit length in the protocol's string mode.
constexpr size_t kMinEvent = 2 * 4;
// Kind marker, client handle, seconds and packed word (16 bytes), plus at most an 8-byte value; an
// int32 record uses 20 of these bytes.
constexpr size_t kMaxNumericRecord = 4 * 4 + 8;

// Bits of the packed word of a numeric value record.
constexpr uint32_t kPackedMsMask = 0xFFFF;
// Milliseconds take bits 0-15, the kind bits 16-21 (six bits, so 0x3F) and the quality bits from
// 24 up.
constexpr int kPackedKindShift = 16;
constexpr uint32_t kPackedKindMask = 0x3F;
constexpr int kPackedQualityShift = 24;

// The count is set even when false is returned. For example, with 100 bytes left and min_item 20,
// at most 5 items can fit, so a stated 6 is refused. A negative count and a short read are refused
// as well.
bool ReadCount(CFSArchive& in, size_t min_item, size_t& count) {
    int32_t n = 0;
    if (!in.ReadI32(n) || n < 0) return false;
    count = static_cast<size_t>(n);
    return count <= in.Remaining() / min_item;
}

// The string goes through Utf8ToGbk before WriteString, so the wire carries GBK bytes.
void WriteGbkString(const std::string& utf8, CFSArchive& out) {
    std::string gbk;
    Utf8ToGbk(utf8, gbk);
    out.WriteString(gbk);
}

// Gives a text form for any scalar "guid". The empty result for null, objects and arrays makes
// SessionKeyOf fall back to the client name and instance.
std::string GuidText(const rapidjson::Value& v) {
    char buf[400];  // the largest double in "%.5f" takes 316 characters
    if (v.IsString()) return std::string(v.GetString(), v.GetStringLength());
    if (v.IsTrue()) return "1";
    if (v.IsFalse()) return "0";
    // Checked first, so every value that fits int32 is printed with %d.
    if (v.IsInt()) {
        std::snprintf(buf, sizeof buf, "%d", v.GetInt());
        return buf;
    }
    // IsUint64 without IsInt64 means the value is above the int64 range, so it is printed unsigned
    // and never goes negative.
    if (v.IsInt64() || v.IsUint() || v.IsUint64()) {
        // Integers beyond int32 keep their value instead of wrapping.
        if (v.IsUint64() && !v.IsInt64()) {
            std::snprintf(buf, sizeof buf, "%" PRIu64, v.GetUint64());
        } else {
            std::snprintf(buf, sizeof buf, "%" PRId64, v.GetInt64());
        }
        return buf;
    }
    // A double keeps five decimals: 12.5 becomes "12.50000".
    if (v.IsDouble()) {
        std::snprintf(buf, sizeof buf, "%.5f", v.GetDouble());
        return buf;
    }
    return {};  // null, objects and arrays
}

// The value part shared by data page records and snapshot entries, read by wanted kind.
bool ReadNumber(CFSArchive& in, int32_t kind, RMValue& v) {
    // Writes into the union member that matches the kind. Text (kind 3) and unknown kinds return
    // false, so callers read text records on their own path.
    switch (kind) {
        case kRMWantInt32:
            return in.ReadI32(v.number.i32);
        case kRMWantDouble:
            return in.ReadF64(v.number.f64);
        case kRMWantInt64:
            return in.ReadI64(v.number.i64);
        default:
            return false;
    }
}

}  // namespace

// ---- login ----

void EncodeLogin(const RMLoginRecord& l, CFSArchive& out) {
    // The description is written only when its option bit is set, which is the condition
    // DecodeLogin uses to read it.
    out.WriteI32(l.protocol);
    out.WriteI32(l.client_kind);
    out.WriteI32(l.reserved1);
    out.WriteI32(l.reserved2);
    out.WriteString(l.client_name);
    out.WriteString(l.reserved_text);
    out.WriteI32(l.instance);
    out.WriteI32(l.options);
    if (l.options & kRMLoginOptionDescription) out.WriteString(l.description);
}

void DecodeLogin(CFSArchive& in, RMLoginRecord& l) {
    // Reset first, so a reused record keeps nothing from an earlier login when this payload is
    // short.
    l = RMLoginRecord{};
    // Each read leaves its field at zero when the payload ends before it.
    in.ReadI32(l.protocol);
    in.ReadI32(l.client_kind);
    in.ReadI32(l.reserved1);
    in.ReadI32(l.reserved2);
    in.ReadString(l.client_name);
    in.ReadString(l.reserved_text);
    in.ReadI32(l.instance);
    in.ReadI32(l.options);
    // If the payload ended before options, options stays 0 and no description is read.
    if (l.options & kRMLoginOptionDescription) in.ReadString(l.description);
}

std::string SessionKeyOf(const RMLoginRecord& l) {
    std::string key;
    // Both the option bit and a non-empty description are needed before any JSON is parsed.
    if ((l.options & kRMLoginOptionDescription) && !l.description.empty()) {
        rapidjson::Document doc;
        // Iterative: a deeply nested description cannot exhaust the main thread's stack.
        doc.Parse<rapidjson::kParseIterativeFlag>(l.description.data(), l.description.size());
        // A parse error or a top-level value that is not an object leaves key empty, and the
        // fallback below is used.
        if (!doc.HasParseError() && doc.IsObject()) {
            // HasMember, not FindMember: the iterator comparison is ambiguous under C++20.
            if (doc.HasMember("guid")) key = GuidText(doc["guid"]);
        }
    }
    // An empty guid text (an empty string, null, an object or an array) also lands here. For
    // example, client "viewer" with instance 3 gives "viewer-3"; 32 bytes hold "-" and any int32.
    if (key.empty()) {
        char buf[32];
        std::snprintf(buf, sizeof buf, "-%d", l.instance);
        key = l.client_name + buf;
    }
    return key;
}

// Writes result, dbver, a zero word and five empty strings, the shape DecodeLoginAnswer reads
// back.
void EncodeLoginAnswer(const RMLoginAnswer& a, CFSArchive& out) {
    out.WriteI32(a.result);
    out.WriteI32(a.dbver);
    out.WriteI32(0);
    for (int i = 0; i < 5; ++i) out.WriteString({});
}

// The third word and the five strings are read only to check that they are present; their values
// are discarded.
DecodeStatus DecodeLoginAnswer(CFSArchive& in, RMLoginAnswer& a) {
    int32_t reserved = 0;
    if (!in.ReadI32(a.result) || !in.ReadI32(a.dbver) || !in.ReadI32(reserved))
        return DecodeStatus::kMalformed;
    std::string text;
    for (int i = 0; i < 5; ++i)
        if (!in.ReadString(text)) return DecodeStatus::kMalformed;
    return DecodeStatus::kOk;
}

// ---- configuration ----

void EncodeConfiguration(const CDb& db, CFSArchive& out) {
    // dbver is followed by the catalogue records. DecodeConfiguration expects them nested as db,
    // device, group, with untagged tag entries inside each group.
    out.WriteI32(db.dbver);
    WriteCatalogue(db, out);
}

DecodeStatus DecodeConfiguration(CFSArchive& in, RMCatalogue& c) {
    c = RMCatalogue{};
    int32_t record = 0, zero = 0;
    std::string db_name, db_text;
    size_t devices = 0;
    // The db record's marker is checked, but the word after its two strings is read without
    // comparing it to zero.
    if (!in.ReadI32(c.dbver) || !in.ReadI32(record) || record != kCatalogueDb ||
        !in.ReadString(db_name) || !in.ReadString(db_text) || !in.ReadI32(zero) ||
        !ReadCount(in, kMinCatalogueDevice, devices))
        return DecodeStatus::kMalformed;
    // Reserving here is bounded, because ReadCount has already tied devices to the bytes left.
    c.devices.reserve(devices);
    for (size_t d = 0; d < devices; ++d) {
        // Each item is added before it is filled, so on kMalformed the catalogue keeps a partly
        // read last item.
        RMCatalogueDevice& device = c.devices.emplace_back();
        size_t groups = 0;
        if (!in.ReadI32(record) || record != kCatalogueDevice || !in.ReadString(device.name) ||
            !in.ReadString(device.description) || !in.ReadI32(zero) ||
            !ReadCount(in, kMinCatalogueGroup, groups))
            return DecodeStatus::kMalformed;
        device.groups.reserve(groups);
        for (size_t g = 0; g < groups; ++g) {
            RMCatalogueGroup& group = device.groups.emplace_back();
            size_t tags = 0;
            if (!in.ReadI32(record) || record != kCatalogueGroup || !in.ReadString(group.name) ||
                !in.ReadString(group.description) || !ReadCount(in, kMinCatalogueTag, tags))
                return DecodeStatus::kMalformed;
            group.tags.reserve(tags);
            for (size_t t = 0; t < tags; ++t) {
                RMCatalogueTag& tag = group.tags.emplace_back();
                if (!in.ReadI32(tag.point_kind) || !in.ReadString(tag.name) ||
                    !in.ReadString(tag.description) || !in.ReadI32(tag.index) ||
                    !in.ReadI32(tag.access))
                    return DecodeStatus::kMalformed;
            }
            // Each group ends with one more word, which is why kMinCatalogueGroup counts a closing
            // 0.
            if (!in.ReadI32(zero)) return DecodeStatus::kMalformed;
        }
    }
    return DecodeStatus::kOk;
}

// ---- registration ----

void EncodeRegisterRequest(const RMRegisterRequest& r, CFSArchive& out) {
    out.WriteString(r.label);
    out.WriteI32(r.reserved1);
    out.WriteI32(r.reserved2);
    // The entry count goes before the entries, in the order DecodeRegisterRequest reads them.
    out.WriteI32(static_cast<int32_t>(r.entries.size()));
    for (const RMRegisterEntry& e : r.entries) {
        out.WriteString(e.name);
        out.WriteI32(e.reserved);
        out.WriteI32(e.wanted_kind);
        out.WriteI32(e.client_handle);
        out.WriteI32(e.client_ref);
    }
}

DecodeStatus DecodeRegisterRequest(CFSArchive& in, RMRegisterRequest& r) {
    r = RMRegisterRequest{};
    size_t count = 0;
    if (!in.ReadString(r.label) || !in.ReadI32(r.reserved1) || !in.ReadI32(r.reserved2) ||
        !ReadCount(in, kMinRegisterEntry, count))
        return DecodeStatus::kMalformed;
    r.entries.reserve(count);
    for (size_t i = 0; i < count; ++i) {
        RMRegisterEntry& e = r.entries.emplace_back();
        if (!in.ReadString(e.name) || !in.ReadI32(e.reserved) || !in.ReadI32(e.wanted_kind) ||
            !in.ReadI32(e.client_handle) || !in.ReadI32(e.client_ref))
            return DecodeStatus::kMalformed;
    }
    return DecodeStatus::kOk;
}

// Writes dbver, the word 1 and the stated count. The caller must then append exactly `count`
// pairs, or DecodeRegisterAnswer will run short or leave bytes over.
void BeginRegisterAnswer(int32_t dbver, int32_t count, CFSArchive& out) {
    out.WriteI32(dbver);
    out.WriteI32(1);
    out.WriteI32(count);
}

void AppendRegisterHandle(const RMHandlePair& pair, CFSArchive& out) {
    out.WriteI32(pair.client_handle);
    out.WriteI32(pair.server_handle);
}

DecodeStatus DecodeRegisterAnswer(CFSArchive& in, RMRegisterAnswer& a) {
    a = RMRegisterAnswer{};
    int32_t one = 0;
    size_t count = 0;
    // The word after dbver is read, but its value is not checked.
    if (!in.ReadI32(a.dbver) || !in.ReadI32(one) || !ReadCount(in, kMinHandlePair, count))
        return DecodeStatus::kMalformed;
    // resize, not reserve: this is bounded the same way, since ReadCount capped count at the
    // remaining bytes divided by 8.
    a.handles.resize(count);
    for (RMHandlePair& p : a.handles)
        if (!in.ReadI32(p.client_handle) || !in.ReadI32(p.server_handle))
            return DecodeStatus::kMalformed;
    return DecodeStatus::kOk;
}

// ---- values ----

void BeginDataPage(int32_t dbver, CFSArchive& out) {
    // The record count starts at 0 at byte offset kRMPageCountOffset (4). DecodeDataPage takes
    // that word as the number of records that follow.
    out.WriteI32(dbver);
    out.WriteI32(0);
}

bool AppendValueRecord(int32_t client_handle, int32_t wanted_kind, const TagValue& value,
                       CFSArchive& out) {
    // A text record has its own layout: marker, handle and seconds, then four 16-bit fields (ms,
    // reserved, quality, kind 3), then the GBK text.
    if (wanted_kind == kRMWantText) {
        out.WriteI32(kRMRecordText);
        out.WriteI32(client_handle);
        out.WriteI32(value.time_sec);
        out.WriteU16(value.time_ms);
        out.WriteU16(value.reserved);
        out.WriteU16(value.quality);
        out.WriteU16(kRMWantText);
        WriteGbkString(ValueText(value), out);
        return true;
    }
    // Any kind other than 1, 2, 3 or 6 writes nothing and returns false.
    if (wanted_kind != kRMWantInt32 && wanted_kind != kRMWantDouble && wanted_kind != kRMWantInt64)
        return false;
    // Example: ms 250, kind 2 and quality 192 give 0xFA | 0x20000 | 0xC0000000 = 0xC00200FA.
    const uint32_t packed = (value.time_ms & kPackedMsMask) |
                            (static_cast<uint32_t>(wanted_kind) << kPackedKindShift) |
                            (static_cast<uint32_t>(value.quality) << kPackedQualityShift);
    // Assembled whole and appended once: a busy page takes tens of thousands per tick.
    uint8_t record[kMaxNumericRecord];
    // Fixed offsets 0, 4, 8 and 12 hold marker, handle, seconds and packed word. The value starts
    // at 16, so records are 20 bytes for int32 and 24 for the others.
    StoreLE<uint32_t>(record, static_cast<uint32_t>(kRMRecordNumeric));
    StoreLE<uint32_t>(record + 4, static_cast<uint32_t>(client_handle));
    StoreLE<uint32_t>(record + 8, static_cast<uint32_t>(value.time_sec));
    StoreLE<uint32_t>(record + 12, packed);
    size_t size = 16;
    switch (wanted_kind) {
        case kRMWantInt32:
            // The cast to uint32_t keeps the two's-complement bits of a negative int32.
            StoreLE<uint32_t>(record + size, static_cast<uint32_t>(IntegerForm(value)));
            size += 4;
            break;
        case kRMWantDouble: {
            uint64_t bits;
            const double v = RealForm(value);
            // memcpy copies the double's bit pattern into an integer for storing, without breaking
            // aliasing rules.
            std::memcpy(&bits, &v, sizeof bits);
            StoreLE<uint64_t>(record + size, bits);
            size += 8;
            break;
        }
        default:
            StoreLE<uint64_t>(record + size, static_cast<uint64_t>(Int64Form(value)));
            size += 8;
            break;
    }
    out.WriteBytes(record, size);
    return true;
}

DecodeStatus DecodeDataPage(CFSArchive& in, int32_t& dbver, std::vector<RMValue>& records) {
    records.clear();
    size_t count = 0;
    if (!in.ReadI32(dbver) || !ReadCount(in, kMinValueRecord, count))
        return DecodeStatus::kMalformed;
    records.reserve(count);
    for (size_t i = 0; i < count; ++i) {
        RMValue& v = records.emplace_back();
        int32_t record_kind = 0;
        // Both record kinds start with marker, client handle and seconds.
        if (!in.ReadI32(record_kind) || !in.ReadI32(v.client_handle) || !in.ReadI32(v.time_sec))
            return DecodeStatus::kMalformed;
        if (record_kind == kRMRecordText) {
            uint16_t quality = 0, kind = 0;
            if (!in.ReadU16(v.time_ms) || !in.ReadU16(v.reserved) || !in.ReadU16(quality) ||
                !in.ReadU16(kind) || !in.ReadString(v.text))
                return DecodeStatus::kMalformed;
            // Only the low 8 bits of the 16-bit quality field are kept.
            v.quality = static_cast<uint8_t>(quality);
            v.kind = kind;
            continue;
        }
        uint32_t packed = 0;
        // A marker that is neither text nor numeric makes the whole page malformed.
        if (record_kind != kRMRecordNumeric || !in.ReadU32(packed)) return DecodeStatus::kMalformed;
        v.time_ms = static_cast<uint16_t>(packed & kPackedMsMask);
        // A packed kind of 3, or any kind other than 1, 2 or 6, fails in ReadNumber.
        v.kind = static_cast<int32_t>((packed >> kPackedKindShift) & kPackedKindMask);
        v.quality = static_cast<uint8_t>(packed >> kPackedQualityShift);
        if (!ReadNumber(in, v.kind, v)) return DecodeStatus::kMalformed;
    }
    return DecodeStatus::kOk;
}

// The count is written up front, so the caller must append exactly that many entries.
void BeginSnapshot(int32_t dbver, int32_t count, CFSArchive& out) {
    out.WriteI32(dbver);
    out.WriteI32(count);
}

void AppendSnapshotEntry(int32_t client_handle, int32_t wanted_kind, const TagValue* value,
                         CFSArchive& out) {
    // An entry that is not valid is only this word 0, matching kMinSnapshotEntry.
    out.WriteI32(value != nullptr ? 1 : 0);
    if (value == nullptr) return;
    // The kind travels in one byte: the value below follows that byte, so both ends agree.
    const uint8_t kind = static_cast<uint8_t>(wanted_kind);
    out.WriteI32(client_handle);
    out.WriteI32(0);
    out.WriteI32(value->time_sec);
    out.WriteU16(value->time_ms);
    // The kind goes in the low byte and the quality in the high byte. For example, kind 2 and
    // quality 192 give 0xC002.
    out.WriteU16(static_cast<uint16_t>(kind | (value->quality << 8)));
    // The switch uses the truncated byte. Kind 3, and any kind other than 1, 2 or 6, falls to the
    // text branch.
    switch (kind) {
        case kRMWantInt32:
            out.WriteI32(IntegerForm(*value));
            // The zero pads an int32 to the 8 bytes the other numeric kinds take.
            out.WriteI32(0);
            break;
        case kRMWantInt64:
            out.WriteI64(Int64Form(*value));
            break;
        case kRMWantDouble:
            out.WriteF64(RealForm(*value));
            break;
        default:
            WriteGbkString(ValueText(*value), out);
            break;
    }
}

DecodeStatus DecodeSnapshot(CFSArchive& in, int32_t& dbver, std::vector<RMSnapshotEntry>& entries) {
    entries.clear();
    size_t count = 0;
    if (!in.ReadI32(dbver) || !ReadCount(in, kMinSnapshotEntry, count))
        return DecodeStatus::kMalformed;
    entries.reserve(count);
    for (size_t i = 0; i < count; ++i) {
        RMSnapshotEntry& e = entries.emplace_back();
        int32_t valid = 0, zero = 0;
        uint16_t kind_quality = 0;
        if (!in.ReadI32(valid)) return DecodeStatus::kMalformed;
        e.valid = valid != 0;
        // An entry that is not valid keeps a default-constructed value.
        if (!e.valid) continue;
        RMValue& v = e.value;
        if (!in.ReadI32(v.client_handle) || !in.ReadI32(zero) || !in.ReadI32(v.time_sec) ||
            !in.ReadU16(v.time_ms) || !in.ReadU16(kind_quality))
            return DecodeStatus::kMalformed;
        // This splits the word the way AppendSnapshotEntry packed it: kind from the low byte,
        // quality from the high byte.
        v.kind = kind_quality & 0xFF;
        v.quality = static_cast<uint8_t>(kind_quality >> 8);
        bool ok = false;
        if (v.kind == kRMWantInt32) {
            // The int32 is followed by its zero pad, which is read but not compared.
            ok = in.ReadI32(v.number.i32) && in.ReadI32(zero);
        } else if (v.kind == kRMWantInt64 || v.kind == kRMWantDouble) {
            ok = ReadNumber(in, v.kind, v);
        } else {
            // Every other kind is read as a GBK string, mirroring the encoder's default branch.
            ok = in.ReadString(v.text);
        }
        if (!ok) return DecodeStatus::kMalformed;
    }
    return DecodeStatus::kOk;
}

// ---- events ----

void EncodeEventBatch(const EventList& events, CFSArchive& out) {
    // A leading zero word, then the count, then each event's device name and JSON text as GBK
    // strings.
    out.WriteI32(0);
    out.WriteI32(static_cast<int32_t>(events.size()));
    for (const COPCEventRecord& e : events) {
        WriteGbkString(e.device, out);
        WriteGbkString(e.json, out);
    }
}

DecodeStatus DecodeEventBatch(CFSArchive& in, std::vector<RMEvent>& events) {
    events.clear();
    int32_t zero = 0;
    size_t count = 0;
    // The leading word is read but not checked; the strings stay as the GBK bytes received.
    if (!in.ReadI32(zero) || !ReadCount(in, kMinEvent, count)) return DecodeStatus::kMalformed;
    events.reserve(count);
    for (size_t i = 0; i < count; ++i) {
        RMEvent& e = events.emplace_back();
        if (!in.ReadString(e.device) || !in.ReadString(e.json)) return DecodeStatus::kMalformed;
    }
    return DecodeStatus::kOk;
}

}  // namespace kestrel
