#pragma once
// The payload of every remote monitor message kind, in both directions. Encoders append to a
// 32-bit-string archive; decoders read one, bound every count and length by the bytes the
// payload still holds, and never allocate beyond it. Strings are the GBK bytes of the wire:
// callers convert. No sockets, no threads.
#include <cstdint>
#include <string>
#include <vector>

#include "common/archive.h"
#include "common/decode_status.h"
#include "kestrel/events/event_store.h"
#include "kestrel/tagdb/tag_value.h"

namespace kestrel {

class CDb;

// A reading archive over a payload in the protocol's string mode.
inline CFSArchive PayloadReader(const std::vector<uint8_t>& payload) {
    return CFSArchive(payload.data(), payload.size(), CFSArchive::StringLength::k32);
}

// ---- login (kind 10000) ----
struct RMLoginRecord {
    int32_t protocol = 0;
    int32_t client_kind = 0;
    int32_t reserved1 = 0;
    int32_t reserved2 = 0;
    std::string client_name;
    std::string reserved_text;
    int32_t instance = 0;
    int32_t options = 0;
    std::string description;  // JSON; read only when options bit 0 is set
};
void EncodeLogin(const RMLoginRecord& login, CFSArchive& out);
// Missing fields keep their zero values (a short login reads protocol code 0). Never fails.
void DecodeLogin(CFSArchive& in, RMLoginRecord& login);
// The member "guid" of the description as text, else "%s-%d" of client name and instance.
std::string SessionKeyOf(const RMLoginRecord& login);

struct RMLoginAnswer {
    int32_t result = 0;
    int32_t dbver = 0;
};
void EncodeLoginAnswer(const RMLoginAnswer& answer, CFSArchive& out);
DecodeStatus DecodeLoginAnswer(CFSArchive& in, RMLoginAnswer& answer);

// ---- configuration (kind 10001) ----
// dbver, then the catalogue of the run model.
void EncodeConfiguration(const CDb& db, CFSArchive& out);

struct RMCatalogueTag {
    int32_t point_kind = 0;
    std::string name;
    std::string description;
    int32_t index = -1;
    int32_t access = 0;  // (access rights - 1) << 8
};
struct RMCatalogueGroup {
    std::string name;
    std::string description;
    std::vector<RMCatalogueTag> tags;
};
struct RMCatalogueDevice {
    std::string name;
    std::string description;
    std::vector<RMCatalogueGroup> groups;
};
struct RMCatalogue {
    int32_t dbver = 0;
    std::vector<RMCatalogueDevice> devices;
};
DecodeStatus DecodeConfiguration(CFSArchive& in, RMCatalogue& catalogue);

// ---- registration (kind 10003) ----
struct RMRegisterEntry {
    std::string name;  // "db.%s.%s.%s", any case
    int32_t reserved = 0;
    int32_t wanted_kind = 0;  // 1 int32, 2 double, 3 text, 6 int64
    int32_t client_handle = 0;
    int32_t client_ref = 0;
};
struct RMRegisterRequest {
    std::string label;
    int32_t reserved1 = 0;
    int32_t reserved2 = 0;
    std::vector<RMRegisterEntry> entries;
};
void EncodeRegisterRequest(const RMRegisterRequest& request, CFSArchive& out);
// kMalformed when the stated count cannot fit in the payload or an entry is cut short.
DecodeStatus DecodeRegisterRequest(CFSArchive& in, RMRegisterRequest& request);

struct RMHandlePair {
    int32_t client_handle = 0;
    int32_t server_handle = 0;
};
struct RMRegisterAnswer {
    int32_t dbver = 0;
    std::vector<RMHandlePair> handles;  // in request order
};
// Starts the answer; AppendRegisterHandle adds one pair per entry.
void BeginRegisterAnswer(int32_t dbver, int32_t count, CFSArchive& out);
void AppendRegisterHandle(const RMHandlePair& pair, CFSArchive& out);
DecodeStatus DecodeRegisterAnswer(CFSArchive& in, RMRegisterAnswer& answer);

// ---- values: data page (kind 30020) and snapshot (kind 20003) ----
// A value as a client receives it.
struct RMValue {
    int32_t client_handle = 0;
    int32_t time_sec = 0;
    uint16_t time_ms = 0;
    uint16_t reserved = 0;
    uint8_t quality = 0;
    int32_t kind = 0;  // the wanted kind it was converted to
    ValueNumber number{.i64 = 0};
    std::string text;  // GBK, kind 3
};

// Byte offset of the record count inside a data page's payload (after dbver).
constexpr size_t kRMPageCountOffset = 4;
// Starts a data page payload: dbver and a record count of 0.
void BeginDataPage(int32_t dbver, CFSArchive& out);
// One value record of `value` converted to `wanted_kind`; false (nothing written) for a kind
// other than 1, 2, 3 and 6. Texts are converted to GBK.
bool AppendValueRecord(int32_t client_handle, int32_t wanted_kind, const TagValue& value,
                       CFSArchive& out);
DecodeStatus DecodeDataPage(CFSArchive& in, int32_t& dbver, std::vector<RMValue>& records);

void BeginSnapshot(int32_t dbver, int32_t count, CFSArchive& out);
// One entry of the snapshot answer; `value` is null for an entry that is not valid.
void AppendSnapshotEntry(int32_t client_handle, int32_t wanted_kind, const TagValue* value,
                         CFSArchive& out);
struct RMSnapshotEntry {
    bool valid = false;
    RMValue value;
};
DecodeStatus DecodeSnapshot(CFSArchive& in, int32_t& dbver, std::vector<RMSnapshotEntry>& entries);

// ---- events (kind 30005) ----
// 0, the count, then device name and JSON text of each event, in GBK.
void EncodeEventBatch(const EventList& events, CFSArchive& out);
struct RMEvent {
    std::string device;
    std::string json;
};
DecodeStatus DecodeEventBatch(CFSArchive& in, std::vector<RMEvent>& events);

}  // namespace kestrel
