#pragma once
// Value: what a value is wherever it travels: a tag's current value (TagValue), an entry of a
// value batch, the value of a write. Its forms (as an integer, a real, a text, a Modbus
// reading) live in value_forms.h and value_text.h; reading numbers out of texts in
// number_text.h.
#include <cstdint>
#include <span>
#include <string>
#include <utility>

namespace kestrel {

class CTxTag;

enum ValueKind : uint8_t {
    kValueNone = 0,
    kValueInt32 = 1,
    kValueFloat64 = 2,
    kValueText = 3,
    kValueBytes = 4,  // values to write only
    kValueInt64 = 6,
};

enum QualityClass : uint8_t {
    kQualityGood = 0,
    kQualityBad = 1,
    kQualityUncertain = 2,
    kQualityNone = 255,
};

union ValueNumber {
    int32_t i32;
    double f64;
    int64_t i64;
};

struct Value {
    ValueNumber number{.i64 = 0};
    // Kind 3: the text (UTF-8). Kind 4: the bytes of the block, so a value has one payload.
    std::string text;
    uint8_t kind = kValueNone;

    // The bytes of the number that the kind does not use are zero.
    static Value Int32(int32_t v) {
        Value value;
        value.kind = kValueInt32;
        value.number.i32 = v;
        return value;
    }
    static Value Float64(double v) {
        Value value;
        value.kind = kValueFloat64;
        value.number.f64 = v;
        return value;
    }
    static Value Int64(int64_t v) {
        Value value;
        value.kind = kValueInt64;
        value.number.i64 = v;
        return value;
    }
    static Value Text(std::string v) {
        Value value;
        value.kind = kValueText;
        value.text = std::move(v);
        return value;
    }
    static Value Block(std::span<const uint8_t> bytes) {
        Value value;
        value.kind = kValueBytes;
        value.text.assign(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        return value;
    }
    // Kind 4: the block; empty for the other kinds.
    std::span<const uint8_t> block() const {
        if (kind != kValueBytes) return {};
        return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
    }
};

// A run tag's current value: the value with its quality and time stamp.
struct TagValue : Value {
    uint8_t quality = kQualityNone;
    uint16_t time_ms = 0;
    uint16_t reserved = 0;
    int32_t time_sec = 0;     // seconds since 1970 as shown on the local clock
    CTxTag* owner = nullptr;  // in queued copies: the consumer the copy is meant for
};

}  // namespace kestrel
