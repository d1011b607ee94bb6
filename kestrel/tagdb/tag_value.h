#pragma once
// TagValue: the value record used wherever a value travels.
#include <cstdint>
#include <string>

namespace kestrel {

class CTxTag;

enum ValueKind : uint8_t {
    kValueNone = 0,
    kValueInt32 = 1,
    kValueFloat64 = 2,
    kValueText = 3,
    kValueBytes = 4,  // write requests only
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

struct TagValue {
    CTxTag* owner = nullptr;  // in queued copies: the consumer the copy is meant for
    int32_t time_sec = 0;     // seconds since 1970 as shown on the local clock
    uint16_t time_ms = 0;
    uint16_t reserved = 0;
    uint8_t quality = kQualityNone;
    uint8_t kind = kValueNone;
    ValueNumber number{.i64 = 0};
    std::string text;  // UTF-8, kind 3
};

// The value part of a write request: what a channel or remote monitor client wants written.
struct WriteValue {
    uint8_t kind = kValueNone;  // 1, 2, 3 or 6
    ValueNumber number{.i64 = 0};
    std::string text;  // UTF-8, kind 3
};

}  // namespace kestrel
