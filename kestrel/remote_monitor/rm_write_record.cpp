/*
 * Converts write records to and from archive bytes, and their value to and from the tag database's
 * Value. Encode and Decode walk the same field order. A router's four numbers are 32-bit unless
 * its flags word has bit 31 set or, when decoding, the count word's bit 31 marks every router
 * long. Decoding checks the stated router count and block length against the bytes left before it
 * allocates. The plain fields between those checks rely on the archive's sticky error flag.
 */
#include "kestrel/remote_monitor/rm_write_record.h"

#include <cstdint>
#include <cstring>

#include "common/text_codec.h"

namespace kestrel {

namespace {

// Bit 31 of a router's own flags word: its four numbers are 64-bit.
constexpr uint32_t kRouterFlagLongForm = 0x80000000u;

// Encoding passes all_long as false, so a written record marks the long form only through each
// router's flags. Flags 0x80000001 read long; -1 also has bit 31 set, but is cleared first and
// reads short.
bool RouterIsLong(int32_t flags, bool all_long) {
    // A flags word of -1 reads as 0.
    if (flags == -1) flags = 0;
    return all_long || (static_cast<uint32_t>(flags) & kRouterFlagLongForm) != 0;
}

// The short form keeps only the low 32 bits: 0x100000005 is written as 5, so a number beyond int32
// survives only in the long form.
void WriteNumber(CFSArchive& out, int64_t v, bool long_form) {
    if (long_form) {
        out.WriteI64(v);
    } else {
        out.WriteI32(static_cast<int32_t>(v));
    }
}

// The short form sign-extends, so 0xFFFFFFFF on the wire reads back as -1; on a failed read v
// keeps its old value.
bool ReadNumber(CFSArchive& in, int64_t& v, bool long_form) {
    if (long_form) return in.ReadI64(v);
    int32_t n = 0;
    if (!in.ReadI32(n)) return false;
    v = n;
    return true;
}

}  // namespace

// The number bytes are copied for every kind. For the byte-block kind, the block's bytes are
// carried in the Value's text member.
Value RMWriteRecord::ToValue() const {
    Value value;
    value.kind = static_cast<uint8_t>(value_kind);
    value.number = number;
    if (value.kind == kValueText) value.text = FromGbk(text_value);
    if (value.kind == kValueBytes) value.text.assign(block.begin(), block.end());
    return value;
}

void RMWriteRecord::SetValue(const Value& value) {
    value_kind = value.kind;
    number = value.number;
    // Any kind other than text clears text_value, so an earlier text does not linger in the
    // record.
    text_value = value.kind == kValueText ? ToGbk(value.text) : std::string();
    const auto bytes = value.block();
    block.assign(bytes.begin(), bytes.end());
}

void EncodeRMWriteRecord(const RMWriteRecord& r, CFSArchive& out) {
    out.WriteI32(r.word_a);
    out.WriteI32(r.word_b);
    // Bit 31 is never set here, so the long form is signalled only router by router.
    out.WriteI32(static_cast<int32_t>(r.routers.size() & kRouterCountMask));
    for (const IoRouter& router : r.routers) {
        const bool long_form = RouterIsLong(router.flags, false);
        out.WriteString(router.label);
        out.WriteI32(router.flags);
        WriteNumber(out, router.number1, long_form);
        WriteNumber(out, router.kind, long_form);
        WriteNumber(out, router.unit, long_form);
        WriteNumber(out, router.target, long_form);
    }
    out.WriteI32(r.field1);
    out.WriteI32(r.field2);
    out.WriteI32(r.field3);
    out.WriteString(r.correlation_key);
    out.WriteString(r.text2);
    out.WriteI32(r.answer_wanted);
    out.WriteI32(r.field5);
    out.WriteU16(r.word1);
    out.WriteU16(r.word2);
    out.WriteI32(r.field6);
    out.WriteU16(r.word3);
    out.WriteU16(r.word4);
    out.WriteI32(r.field7);
    out.WriteI32(r.value_kind);
    // The eight value bytes go out raw as they lie in the record, whatever the kind, and the
    // decoder reads them back the same way.
    out.WriteBytes(&r.number, sizeof r.number);
    out.WriteI32(r.field8);
    out.WriteString(r.text_value);
    out.WriteI32(r.field9);
    out.WriteI32(static_cast<int32_t>(r.block.size()));
    out.WriteBytes(r.block.data(), r.block.size());
    out.WriteI32(r.result);
    out.WriteString(r.result_text);
    out.WriteI32(r.field10);
    out.WriteI32(r.field11);
    out.WriteI32(r.field12);
}

DecodeStatus DecodeRMWriteRecord(CFSArchive& in, RMWriteRecord& r) {
    int32_t count_word = 0;
    if (!in.ReadI32(r.word_a) || !in.ReadI32(r.word_b) || !in.ReadI32(count_word))
        return DecodeStatus::kMalformed;
    // Bits 0-29 give the count and bit 31 forces the long form; bit 30 is ignored.
    const bool all_long = (static_cast<uint32_t>(count_word) & kRouterLongForm) != 0;
    const size_t count = static_cast<size_t>(count_word & kRouterCountMask);
    // Each router takes at least kMinRouterBytes (24). With 240 bytes left, a stated count above
    // 10 is refused before reserve can allocate.
    if (count > in.Remaining() / kMinRouterBytes) return DecodeStatus::kMalformed;
    r.routers.clear();
    r.routers.reserve(count);
    for (size_t i = 0; i < count; ++i) {
        IoRouter router;
        if (!in.ReadString(router.label) || !in.ReadI32(router.flags))
            return DecodeStatus::kMalformed;
        const bool long_form = RouterIsLong(router.flags, all_long);
        if (!ReadNumber(in, router.number1, long_form) || !ReadNumber(in, router.kind, long_form) ||
            !ReadNumber(in, router.unit, long_form) || !ReadNumber(in, router.target, long_form))
            return DecodeStatus::kMalformed;
        r.routers.push_back(std::move(router));
    }
    int32_t block_length = 0;
    in.ReadI32(r.field1);
    in.ReadI32(r.field2);
    in.ReadI32(r.field3);
    in.ReadString(r.correlation_key);
    in.ReadString(r.text2);
    in.ReadI32(r.answer_wanted);
    in.ReadI32(r.field5);
    in.ReadU16(r.word1);
    in.ReadU16(r.word2);
    in.ReadI32(r.field6);
    in.ReadU16(r.word3);
    in.ReadU16(r.word4);
    in.ReadI32(r.field7);
    in.ReadI32(r.value_kind);
    in.ReadBytes(&r.number, sizeof r.number);
    in.ReadI32(r.field8);
    in.ReadString(r.text_value);
    in.ReadI32(r.field9);
    // This length is checked at once rather than through the error flag, because it sizes the
    // resize below. A negative length, or 5000 with 100 bytes left, is refused.
    if (!in.ReadI32(block_length) || block_length < 0 ||
        static_cast<size_t>(block_length) > in.Remaining())
        return DecodeStatus::kMalformed;
    r.block.resize(static_cast<size_t>(block_length));
    in.ReadBytes(r.block.data(), r.block.size());
    in.ReadI32(r.result);
    in.ReadString(r.result_text);
    in.ReadI32(r.field10);
    in.ReadI32(r.field11);
    in.ReadI32(r.field12);
    // The archive's error flag is sticky: one check covers every read above.
    return in.Error() ? DecodeStatus::kMalformed : DecodeStatus::kOk;
}

}  // namespace kestrel
