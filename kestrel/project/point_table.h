#pragma once
// db.oix: one device record with its groups and tags, in the device's directory.
#include <cstddef>
#include <cstdint>
#include <string>

namespace kestrel {

class CFSArchive;
class IBaseDevice;
class IBaseTag;
class CRSDevice;
class CRSManager;
class CEditProject;
struct ProjectFileProblem;

constexpr const char* kPointTableFile = "db.oix";
constexpr int32_t kDeviceRecordVersion = 0;
constexpr int32_t kDeviceRecordVersionAlt = 0x08AAAAAA;  // written by some older builds

enum DeviceRecordResult : int {
    kRecordOk = 0,
    kRecordTruncated = -1,       // the bytes ended inside the record
    kRecordUnknownVersion = -2,  // the device keeps what it had and gets no groups
    kRecordBadCount = -3,        // a group or tag count above what the remaining bytes can hold
};

// The flags a tag is stored with: bit 2 joins when its function code is 1..4.
int32_t StoredTagFlags(const IBaseTag& tag);

// Appends the device record. Texts go out as GBK.
void EncodeDeviceRecord(const IBaseDevice& device, CFSArchive& ar);
// Reads one device record into `device`, replacing its groups with those read; a record that
// ends early keeps everything read before the cut. Returns a DeviceRecordResult.
// `invalid_texts`, when given, receives how many texts were not valid GBK (read with U+FFFD in
// place of the bad bytes).
int DecodeDeviceRecord(CFSArchive& ar, IBaseDevice& device, size_t* invalid_texts = nullptr);

// "<directory>/db.oix" -> device: 0; -1 cannot be opened; -2 empty. A damaged record is
// logged and keeps what was read (still 0). With `problem` given, a file that is there but
// cannot be read, is empty or holds a damaged record is noted there (a missing one is none).
int LoadPointTable(IBaseDevice& device, ProjectFileProblem* problem = nullptr);
// Only a dirty device is written: 0; -1 nothing to write; -3 the file cannot be created.
// Clears the dirty flag on success.
int SavePointTable(CRSDevice& device);
// First open of an edit device: reads the point table, marks it loaded, rebuilds the name
// indexes, and gives it a new guid (then saves the project list) when another device has
// the same guid. Returns what LoadPointTable returned; 0 without reading when already loaded.
int LoadEditPointTable(CEditProject& project, CRSDevice& device);

}  // namespace kestrel
