#pragma once
// Payloads of the update link's messages. Integers little-endian, strings a uint16 byte count and
// the bytes (GBK as they travel). Pure functions over bytes.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/decode_status.h"

namespace kestrel {

// Login record (type 12, client -> server).
struct ATLoginRecord {
    static constexpr int32_t kBlockSize = 64;
    static constexpr size_t kRandomBytes = 40;  // the rest of the block is zero

    int64_t time = 0;  // seconds since 1970, twice in the record
    std::array<uint8_t, kBlockSize> block{};
    std::string user;      // GBK
    std::string password;  // GBK
};
std::vector<uint8_t> EncodeLoginRecord(const ATLoginRecord& r);
// The server's side: kMalformed when a field is missing or the block size is not 64.
DecodeStatus DecodeLoginRecord(const uint8_t* p, size_t n, ATLoginRecord& r);

// Login answer (type 13, server -> client). Version and settings follow only when result is 0.
struct ATLoginAnswer {
    int32_t result = 0;  // 0: logged in
    std::string message;
    int32_t version = 0;   // the latest version the server offers
    std::string settings;  // XML; its root element's attribute "ulr_def" is the maker's web address
};
std::vector<uint8_t> EncodeLoginAnswer(const ATLoginAnswer& a);
// A short payload leaves the missing fields 0 and empty (a short answer is a refusal then only
// when its result says so).
void DecodeLoginAnswer(const uint8_t* p, size_t n, ATLoginAnswer& a);
// The "ulr_def" attribute of the settings text's root element, UTF-8; empty when there is none
// or the text is not XML.
std::string WebAddressOf(std::string_view settings_gbk);

// File set (type 90, server -> client): int32 count, then per file: string name, int32 byte
// count, the bytes.
struct ATFileView {
    std::string name;  // GBK as received
    const uint8_t* data = nullptr;
    size_t size = 0;
};
// Views into `p`. kMalformed, with `files` empty, when the count is negative or larger than the
// payload could hold, or a name or a file runs past the end: nothing is allocated for counts or
// sizes the payload does not back.
DecodeStatus DecodeFileSet(const uint8_t* p, size_t n, std::vector<ATFileView>& files);

// Whether a client writes a file of this name (UTF-8): not empty, not ".", no '/', '\\' or ':'
// (absolute on the system the files come from), no ".." anywhere and no control character.
bool IsSafeUpdateFileName(std::string_view utf8_name);

struct ATFile {
    std::string name;  // GBK, at most 65535 bytes
    std::string bytes;
};
// Empty when a name is longer than a string can carry or a file is over 2 GiB.
std::vector<uint8_t> EncodeFileSet(const std::vector<ATFile>& files);

}  // namespace kestrel
