#pragma once
// The write record of the remote monitor protocol (message 40005): what a client sends to ask
// for a write, and what it gets back with the result filled in. The gateway acts only on the
// routers' server handle and the value; every other field is carried and sent back as it came.
// The field order lives here and nowhere else; the codec is a pure function over bytes.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "common/archive.h"
#include "common/decode_status.h"
#include "kestrel/tagdb/tag_value.h"

namespace kestrel {

// Router kinds: who asked for the write. A record that a session queues always names the remote
// monitor, whatever the client wrote.
constexpr int64_t kRouterRemoteMonitor = 0;
constexpr int64_t kRouterModbus = 1;
constexpr int64_t kRouterHttp = 2;

struct IoRouter {
    std::string label;
    int32_t flags = 0;    // bit 31 asks for the long form
    int64_t number1 = 0;  // carried
    int64_t kind = 0;     // kRouter*
    int64_t unit = 0;     // carried
    int64_t target = 0;   // the server handle of the tag (the client's registration)
};

struct RMWriteRecord {
    int32_t word_a = 1;
    int32_t word_b = 0;
    std::vector<IoRouter> routers;
    int32_t field1 = -1;
    int32_t field2 = 0;
    int32_t field3 = 0;
    std::string correlation_key;  // carried
    std::string text2;
    int32_t answer_wanted = 0;  // carried
    int32_t field5 = 0;
    uint16_t word1 = 0;
    uint16_t word2 = 0;
    int32_t field6 = 0;
    uint16_t word3 = 0;
    uint16_t word4 = 0;
    int32_t field7 = 0;
    int32_t value_kind = 0;        // 1 int32, 2 double, 3 text, 4 byte block, 6 int64
    ValueNumber number{.i64 = 0};  // the 8 value bytes as they came: int32 first, or double, int64
    int32_t field8 = 0;
    std::string text_value;  // kind 3, GBK as on the wire
    int32_t field9 = 0;
    std::vector<uint8_t> block;  // kind 4
    int32_t result = 0;          // 0 done, negative on failure
    std::string result_text;     // GBK as on the wire
    int32_t field10 = 0;
    int32_t field11 = 0;
    int32_t field12 = 0;

    // The value the record asks to write (texts turned from GBK to UTF-8). The kind is the low
    // byte of the kind word, as the write always took it.
    Value ToValue() const;
    // The record's value set to `value` (texts turned to GBK): a client's test tool sends these.
    void SetValue(const Value& value);
};

// Router count word: bits 0-29 the count, bit 31 every router uses the long form.
constexpr int32_t kRouterCountMask = 0x3FFFFFFF;
constexpr uint32_t kRouterLongForm = 0x80000000u;
// The smallest archived router (empty label, flags, four int32 numbers): bounds a stated count.
constexpr size_t kMinRouterBytes = 4 + 4 + 4 * 4;

// Writes `record` in the short form unless a router's flags ask for the long form. Strings are
// written as the record holds them (GBK).
void EncodeRMWriteRecord(const RMWriteRecord& record, CFSArchive& out);

// Reads one record. Every count and length is bounded by the bytes the archive still holds, so
// nothing a peer sends allocates beyond its payload. kMalformed on short or inconsistent input;
// `record` is then unspecified.
DecodeStatus DecodeRMWriteRecord(CFSArchive& in, RMWriteRecord& record);

}  // namespace kestrel
