/*
 * Encodes and decodes the update message payloads through the archive, and also holds the
 * file-name rule. Decoders fill their output and report failure through the archive's error state
 * or explicit bounds checks. DecodeFileSet copies no file bytes: it returns views that live only
 * as long as the input.
 */
#include "kestrel/update/at_messages.h"

#include <climits>

#include "common/archive.h"
#include "common/byte_order.h"
#include "kestrel/project/xml_text.h"

namespace kestrel {

namespace {

// This is the smallest possible file entry, used to bound the stated count before anything is
// reserved.
constexpr size_t kMinFileEntry = 2 + 4;  // empty name, byte count
// This is the longest name a uint16 length prefix can carry.
constexpr size_t kMaxString = 0xFFFF;

}  // namespace

std::vector<uint8_t> EncodeLoginRecord(const ATLoginRecord& r) {
    CFSArchive ar;
    ar.WriteI64(r.time);
    ar.WriteI32(ATLoginRecord::kBlockSize);
    ar.WriteBytes(r.block.data(), r.block.size());
    ar.WriteString(r.user);
    ar.WriteString(r.password);
    // After the user and password come an int32 0, the time again and two empty strings; the
    // decoder reads these back and discards them.
    ar.WriteI32(0);
    ar.WriteI64(r.time);
    ar.WriteString({});
    ar.WriteString({});
    return ar.TakeBytes();
}

DecodeStatus DecodeLoginRecord(const uint8_t* p, size_t n, ATLoginRecord& r) {
    CFSArchive ar(p, n);
    int32_t block_size = 0;
    int32_t reserved = 0;
    int64_t time2 = 0;
    std::string empty1, empty2;
    ar.ReadI64(r.time);
    ar.ReadI32(block_size);
    // The block size is checked at once because the block is always read as 64 bytes; other
    // missing fields show up through Error() at the end.
    if (block_size != ATLoginRecord::kBlockSize) return DecodeStatus::kMalformed;
    ar.ReadBytes(r.block.data(), r.block.size());
    ar.ReadString(r.user);
    ar.ReadString(r.password);
    ar.ReadI32(reserved);
    ar.ReadI64(time2);
    ar.ReadString(empty1);
    ar.ReadString(empty2);
    return ar.Error() ? DecodeStatus::kMalformed : DecodeStatus::kOk;
}

std::vector<uint8_t> EncodeLoginAnswer(const ATLoginAnswer& a) {
    CFSArchive ar;
    ar.WriteI32(a.result);
    ar.WriteString(a.message);
    if (a.result == 0) {
        ar.WriteI32(a.version);
        ar.WriteString(a.settings);
    }
    return ar.TakeBytes();
}

void DecodeLoginAnswer(const uint8_t* p, size_t n, ATLoginAnswer& a) {
    // Resetting first is what leaves the fields of a short payload at 0 and empty.
    a = ATLoginAnswer{};
    CFSArchive ar(p, n);
    ar.ReadI32(a.result);
    ar.ReadString(a.message);
    if (a.result != 0) return;
    ar.ReadI32(a.version);
    ar.ReadString(a.settings);
}

std::string WebAddressOf(std::string_view settings_gbk) {
    pugi::xml_document doc;
    if (ParseGbkXml(settings_gbk, doc) != kXmlOk) return {};
    return XmlText(doc.document_element(), "ulr_def");
}

DecodeStatus DecodeFileSet(const uint8_t* p, size_t n, std::vector<ATFileView>& files) {
    files.clear();
    if (n < 4) return DecodeStatus::kMalformed;
    const int32_t count = static_cast<int32_t>(LoadLE<uint32_t>(p));
    size_t at = 4;
    // Example: a 16-byte payload leaves 12 bytes after the count, so at most two files are
    // accepted.
    if (count < 0 || static_cast<size_t>(count) > (n - at) / kMinFileEntry)
        return DecodeStatus::kMalformed;
    files.reserve(static_cast<size_t>(count));
    for (int32_t i = 0; i < count; ++i) {
        ATFileView f;
        // Each check compares against n - at, which cannot wrap because at never passes n.
        if (n - at < 2) break;
        const size_t name_len = LoadLE<uint16_t>(p + at);
        at += 2;
        if (n - at < name_len) break;
        f.name.assign(reinterpret_cast<const char*>(p + at), name_len);
        at += name_len;
        if (n - at < 4) break;
        const int32_t size = static_cast<int32_t>(LoadLE<uint32_t>(p + at));
        at += 4;
        if (size < 0 || static_cast<size_t>(size) > n - at) break;
        f.data = p + at;
        f.size = static_cast<size_t>(size);
        at += f.size;
        files.push_back(std::move(f));
    }
    // An early break leaves fewer files than stated, which makes the whole set malformed; bytes
    // after the last file are not checked.
    if (files.size() != static_cast<size_t>(count)) {
        files.clear();
        return DecodeStatus::kMalformed;
    }
    return DecodeStatus::kOk;
}

bool IsSafeUpdateFileName(std::string_view name) {
    // ".." is refused anywhere in the name, so even "a..b" fails.
    if (name.empty() || name == "." || name.find("..") != std::string_view::npos) return false;
    for (const char c : name) {
        // Bytes from 0x80 up pass, so multibyte UTF-8 names are allowed.
        if (c == '/' || c == '\\' || c == ':' || static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
            return false;
    }
    return true;
}

std::vector<uint8_t> EncodeFileSet(const std::vector<ATFile>& files) {
    size_t total = 4;
    for (const ATFile& f : files) {
        if (f.name.size() > kMaxString || f.bytes.size() > static_cast<size_t>(INT32_MAX))
            return {};
        // Example: one file named "a" holding 3 bytes gives 4 + 6 + 1 + 3 = 14.
        total += kMinFileEntry + f.name.size() + f.bytes.size();
    }
    CFSArchive ar(total);
    ar.WriteI32(static_cast<int32_t>(files.size()));
    for (const ATFile& f : files) {
        ar.WriteString(f.name);
        ar.WriteI32(static_cast<int32_t>(f.bytes.size()));
        ar.WriteBytes(f.bytes.data(), f.bytes.size());
    }
    return ar.TakeBytes();
}

}  // namespace kestrel
