/*
 * Encodes a device with its groups and tags as one binary record, texts stored as GBK, and decodes
 * it back for the device's point table file. Decoding goes through RecordReader, whose reads stop
 * changing their targets once the archive runs out, so a cut file loads up to the cut.
 * LoadPointTable logs and notes problems but returns 0 once bytes were read. SavePointTable writes
 * only a dirty device and clears its change marks after the write. LoadEditPointTable loads each
 * device once and replaces a GUID that another device already has.
 */
#include "kestrel/project/point_table.h"

#include <algorithm>
#include <bit>
#include <string_view>

#include "common/archive.h"
#include "common/atomic_file.h"
#include "common/format.h"
#include "common/guid.h"
#include "common/text_codec.h"
#include "kestrel/project/device_info.h"
#include "kestrel/project/device_path.h"
#include "kestrel/project/edit_project.h"
#include "kestrel/project/file_result.h"
#include "kestrel/project/project_list.h"
#include "kestrel/project/project_log.h"
#include "kestrel/tagdb/edit_model.h"

namespace kestrel {

namespace {

// Smallest possible records, used to refuse counts the remaining bytes cannot hold.
constexpr size_t kMinGroupBytes = 1 + 2 + 2 + 4 * 5 + 2 + 2 + 2 + 4;
// The sum of a tag's fixed fields with empty texts, list and map and no Modbus words is 27 bytes;
// a group's, counted the same way, is 35.
constexpr size_t kMinTagBytes = 1 + 2 + 2 + 4 + 4 + 2 + 2 + 2 + 2 + 2 + 2 + 2;
// An int32 key and an empty text.
constexpr size_t kMinMapEntryBytes = 4 + 2;
constexpr size_t kMinStringBytes = 2;
constexpr size_t kArchiveStep = 1 << 20;

// Only functions 1 to 4 make StoredTagFlags set kTagModbusMapped.
bool IsModbusFunction(uint16_t function) {
    return function >= 1 && function <= 4;
}

// ---- writing ----

void PutText(CFSArchive& ar, std::string_view utf8) {
    ar.WriteString(ToGbk(utf8));
}

void PutMap(CFSArchive& ar, const AttrMap& map) {
    ar.WriteU16(static_cast<uint16_t>(map.size()));
    for (const auto& [key, value] : map) {
        ar.WriteI32(key);
        PutText(ar, value);
    }
}

// Writes the flags that StoredTagFlags gives, and the six Modbus words only when those flags carry
// kTagModbusMapped, the same test the reader applies to the flags it reads.
void PutTag(CFSArchive& ar, const IBaseTag& tag) {
    const int32_t flags = StoredTagFlags(tag);
    ar.WriteU8(0);
    PutText(ar, tag.name);
    PutText(ar, tag.description);
    ar.WriteI32(flags);
    ar.WriteI32(tag.point_kind);
    PutText(ar, tag.ext_b);
    PutText(ar, tag.item_id);
    ar.WriteU16(tag.requested_type);
    ar.WriteU16(tag.access_rights);
    ar.WriteU16(static_cast<uint16_t>(tag.ext_list.size()));
    for (const auto& s : tag.ext_list) PutText(ar, s);
    PutText(ar, tag.ext_a);
    PutMap(ar, tag.ext_map);
    if (flags & kTagModbusMapped) {
        const ModbusMapping& m = tag.modbus;
        for (uint16_t v : {m.function, m.address, m.format, m.bit_offset, m.unit, m.reserved}) {
            ar.WriteU16(v);
        }
    }
}

void PutGroup(CFSArchive& ar, const IBaseGroup& group) {
    ar.WriteU8(0);
    PutText(ar, group.name);
    PutText(ar, group.description);
    ar.WriteI32(group.group_flags);
    ar.WriteI32(group.update_rate);
    ar.WriteI32(group.time_bias);
    // The float's bits go out as an int32, so the reader restores them exactly.
    ar.WriteI32(std::bit_cast<int32_t>(group.deadband));
    ar.WriteI32(group.gi_period);
    // Two empty texts fill the places that ReadGroup reads and discards.
    ar.WriteString({});
    ar.WriteString({});
    PutMap(ar, group.attrs);
    ar.WriteI32(static_cast<int32_t>(group.tags.size()));
    for (const auto& tag : group.tags) PutTag(ar, *tag);
}

// ---- reading ----

// Every read leaves its target unchanged when the bytes are missing; the first miss ends
// the record.
class RecordReader {
  public:
    explicit RecordReader(CFSArchive& ar) : ar_(ar) {}
    bool ok() const { return !ar_.Error(); }
    // Texts that were not valid GBK; each was read with U+FFFD in place of the bad bytes.
    size_t invalid_texts() const { return invalid_texts_; }

    void Text(std::string& out) {
        std::string raw;
        const bool complete = ar_.ReadString(raw);
        // A cut string keeps the bytes that were there.
        if (complete || !raw.empty()) {
            std::string text;
            // A cut text may end inside a character; the cut itself is reported already.
            if (!GbkToUtf8(raw, text) && complete) ++invalid_texts_;
            out = std::move(text);
        }
    }
    void I32(int32_t& v) { ar_.ReadI32(v); }
    void U16(uint16_t& v) { ar_.ReadU16(v); }
    void U8() {
        uint8_t ignored;
        ar_.ReadU8(ignored);
    }
    void F32Bits(float& v) {
        int32_t bits;
        // The target changes only when all four bytes were read.
        if (ar_.ReadI32(bits)) v = std::bit_cast<float>(bits);
    }
    // uint16 count of entries, never reserving more than the bytes could hold.
    void Map(AttrMap& out) {
        uint16_t count = 0;
        if (!ar_.ReadU16(count)) return;
        AttrMap map;
        // With 60 bytes left, a count of 1000 reserves only 10 entries; the loop stops once a read
        // fails, after pushing that last, partly read entry.
        map.reserve(std::min<size_t>(count, ar_.Remaining() / kMinMapEntryBytes));
        for (uint16_t i = 0; i < count && ok(); ++i) {
            std::pair<int32_t, std::string> entry;
            I32(entry.first);
            Text(entry.second);
            map.push_back(std::move(entry));
        }
        // The map replaces `out` even when cut, so a truncated file keeps the entries read before
        // the cut.
        out = std::move(map);
    }
    void List(std::vector<std::string>& out) {
        uint16_t count = 0;
        if (!ar_.ReadU16(count)) return;
        std::vector<std::string> list;
        list.reserve(std::min<size_t>(count, ar_.Remaining() / kMinStringBytes));
        for (uint16_t i = 0; i < count && ok(); ++i) {
            list.emplace_back();
            Text(list.back());
        }
        out = std::move(list);
    }
    // An int32 count of records of at least `min_bytes` each. A count above what the remaining
    // bytes could hold is cut to that, so a hostile count costs no more than the file holds and
    // the records before the end of a truncated file still load. False when the count was
    // missing, negative or cut.
    bool Count(int32_t& count, size_t min_bytes) {
        count = 0;
        int32_t n = 0;
        if (!ar_.ReadI32(n) || n < 0) return false;
        // With 100 bytes left and 35-byte groups, fits is 2: a count of 5 becomes 2 and gives
        // false, while a count of 2 stays as it is and gives true.
        const size_t fits = ar_.Remaining() / min_bytes;
        count = static_cast<size_t>(n) > fits ? static_cast<int32_t>(fits) : n;
        return count == n;
    }

  private:
    CFSArchive& ar_;
    size_t invalid_texts_ = 0;
};

// Reads the fields in the order PutTag writes them; the Modbus words are read only if every
// earlier read succeeded and the flags just read carry kTagModbusMapped.
int ReadTag(RecordReader& in, IBaseTag& tag) {
    in.U8();
    in.Text(tag.name);
    in.Text(tag.description);
    in.I32(tag.flags);
    in.I32(tag.point_kind);
    in.Text(tag.ext_b);
    in.Text(tag.item_id);
    in.U16(tag.requested_type);
    in.U16(tag.access_rights);
    in.List(tag.ext_list);
    in.Text(tag.ext_a);
    in.Map(tag.ext_map);
    if (in.ok() && (tag.flags & kTagModbusMapped)) {
        ModbusMapping& m = tag.modbus;
        for (uint16_t* v :
             {&m.function, &m.address, &m.format, &m.bit_offset, &m.unit, &m.reserved}) {
            in.U16(*v);
        }
    }
    return in.ok() ? kRecordOk : kRecordTruncated;
}

int ReadGroup(RecordReader& in, IBaseGroup& group) {
    in.U8();
    in.Text(group.name);
    in.Text(group.description);
    in.I32(group.group_flags);
    in.I32(group.update_rate);
    in.I32(group.time_bias);
    in.F32Bits(group.deadband);
    in.I32(group.gi_period);
    std::string reserved;
    in.Text(reserved);
    in.Text(reserved);
    in.Map(group.attrs);
    if (!in.ok()) return kRecordTruncated;
    int32_t count = 0;
    // A cut count still lets the tags that fit be read; the cut shows only in the result.
    const bool whole = in.Count(count, kMinTagBytes);
    if (!in.ok()) return kRecordTruncated;
    for (int32_t i = 0; i < count; ++i) {
        // Each tag joins the group before it is read, so a tag cut short stays in the group with
        // whatever was read of it.
        IBaseTag* tag = group.AddTag(group.NewTag());
        if (const int r = ReadTag(in, *tag); r != kRecordOk) return r;
    }
    return whole ? kRecordOk : kRecordBadCount;
}

}  // namespace

// The mapped flag is added for functions 1 to 4 but never removed, so a flag already set stays
// set.
int32_t StoredTagFlags(const IBaseTag& tag) {
    return IsModbusFunction(tag.modbus.function) ? (tag.flags | kTagModbusMapped) : tag.flags;
}

// Must match DecodeDeviceRecord field for field, since the record carries no field names.
void EncodeDeviceRecord(const IBaseDevice& d, CFSArchive& ar) {
    ar.WriteI32(kDeviceRecordVersion);
    PutText(ar, d.name);
    PutText(ar, d.description);
    ar.WriteI32(d.flag);
    PutText(ar, d.guid);
    PutText(ar, d.node);
    ar.WriteI32(d.diff_user);
    PutText(ar, d.account);
    PutText(ar, d.password);
    PutText(ar, d.domain);
    PutText(ar, d.da_progid);
    PutText(ar, d.da_clsid);
    PutText(ar, d.ae_progid);
    PutText(ar, d.ae_clsid);
    ar.WriteI32(d.delay_load);
    ar.WriteI32(d.reload_wait);
    ar.WriteI32(d.reserved1);
    ar.WriteI32(d.reserved2);
    ar.WriteI32(d.wait_process);
    PutText(ar, d.process_name);
    ar.WriteI32(d.fault_detect);
    ar.WriteI32(d.fault_action);
    ar.WriteI32(d.fault_timeout);
    PutMap(ar, d.attrs);
    ar.WriteI32(static_cast<int32_t>(d.groups.size()));
    for (const auto& group : d.groups) PutGroup(ar, *group);
}

// Returns kRecordOk, kRecordTruncated, kRecordUnknownVersion or kRecordBadCount. The first failure
// in a group or tag ends the read, and all that was read before it stays in `d`.
int DecodeDeviceRecord(CFSArchive& ar, IBaseDevice& d, size_t* invalid_texts) {
    RecordReader in(ar);
    // Reported however the reading ends.
    struct Report {
        RecordReader& in;
        size_t* out;
        ~Report() {
            if (out != nullptr) *out = in.invalid_texts();
        }
    } report{in, invalid_texts};
    // The record holds the device's whole list: read into a device that has groups, appending
    // would give every group twice.
    d.groups.clear();
    int32_t version = -1;
    in.I32(version);
    if (!in.ok()) return kRecordTruncated;
    // Both version numbers share the layout below; any other version leaves the device with no
    // groups and its other fields untouched.
    if (version != kDeviceRecordVersion && version != kDeviceRecordVersionAlt) {
        return kRecordUnknownVersion;
    }
    in.Text(d.name);
    in.Text(d.description);
    in.I32(d.flag);
    in.Text(d.guid);
    in.Text(d.node);
    in.I32(d.diff_user);
    in.Text(d.account);
    in.Text(d.password);
    in.Text(d.domain);
    in.Text(d.da_progid);
    in.Text(d.da_clsid);
    in.Text(d.ae_progid);
    in.Text(d.ae_clsid);
    in.I32(d.delay_load);
    in.I32(d.reload_wait);
    in.I32(d.reserved1);
    in.I32(d.reserved2);
    in.I32(d.wait_process);
    in.Text(d.process_name);
    in.I32(d.fault_detect);
    in.I32(d.fault_action);
    in.I32(d.fault_timeout);
    in.Map(d.attrs);
    if (!in.ok()) return kRecordTruncated;
    int32_t count = 0;
    const bool whole = in.Count(count, kMinGroupBytes);
    if (!in.ok()) return kRecordTruncated;
    for (int32_t i = 0; i < count; ++i) {
        // As with tags, a group joins the device before it is read.
        IBaseGroup* group = d.AddGroup(d.NewGroup());
        if (const int r = ReadGroup(in, *group); r != kRecordOk) return r;
    }
    return whole ? kRecordOk : kRecordBadCount;
}

// The return value reflects only whether the bytes could be read. A damaged record or one of
// unknown version is logged and noted in `problem` but still gives 0, and whatever was read before
// the damage is kept.
int LoadPointTable(IBaseDevice& device, ProjectFileProblem* problem) {
    const std::string path = JoinPath(device.directory, kPointTableFile);
    std::string bytes;
    if (ReadProjectFile(path, bytes, MissingFile::kLog, problem) != 0) return kFileUnreadable;
    if (bytes.empty()) {
        LogProjectProblem(
            FormatText("点表文件 %s 为空, 设备 %s 没有组", path.c_str(), device.name.c_str()));
        NoteProblem(problem, path, 0, "文件为空");
        return kFileEmpty;
    }
    CFSArchive ar(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    size_t invalid_texts = 0;
    const int r = DecodeDeviceRecord(ar, device, &invalid_texts);
    // Runs whatever the decode result, since even a cut record may already have filled the
    // password.
    ProtectPasswordAtLoad(device);
    if (invalid_texts > 0) {
        LogProjectProblem(FormatText("点表文件 %s 有 %zu 个文本不是有效的GBK文本, 无效字节已替换",
                                     path.c_str(), invalid_texts));
    }
    if (r == kRecordUnknownVersion) {
        LogProjectProblem(FormatText("点表文件 %s 的版本未知, 设备 %s 未加载任何组", path.c_str(),
                                     device.name.c_str()));
        NoteProblem(problem, path, 0, "版本未知");
    } else if (r != kRecordOk) {
        LogProjectProblem(FormatText("点表文件 %s 已损坏 (位置 %zu), 只加载了损坏前的内容",
                                     path.c_str(), ar.Position()));
        NoteProblem(problem, path, 0, FormatText("已损坏 (位置 %zu)", ar.Position()));
    }
    return 0;
}

int SavePointTable(CRSDevice& device) {
    // A device that is not dirty writes nothing and gives -1.
    if (!device.dirty) return kFileUnreadable;
    for (auto& group : device.groups) {
        // Each tag's mapped flag is stored into its in-memory flags first, so the model matches
        // what is written.
        for (auto& tag : group->tags) tag->flags = StoredTagFlags(*tag);
    }
    // `secret` lives to the end of the function, so it spans both the encoding and the write.
    const auto secret = ProtectPasswordForSave(device);
    CFSArchive ar(kArchiveStep, kArchiveStep);
    EncodeDeviceRecord(device, ar);
    const std::string_view bytes(reinterpret_cast<const char*>(ar.Data()), ar.Size());
    if (WriteFileAtomic(JoinPath(device.directory, kPointTableFile), bytes, kFileModeSecret) != 0) {
        LogProjectProblem(FormatText("无法写入设备 %s 的点表文件", device.name.c_str()));
        return kFileNotWritten;
    }
    // Only a table that reached the disk counts as saved.
    for (auto& group : device.groups) {
        auto& g = static_cast<CRSGroup&>(*group);
        // Each group's stored name becomes its current name, the name the table on disk now holds.
        g.changed = false;
        g.stored_name = g.name;
    }
    device.dirty = false;
    return 0;
}

int LoadEditPointTable(CEditProject& project, CRSDevice& device) {
    // A second read would throw away what the user edited since the first.
    if (device.loaded) return 0;
    const CRSManager& manager = project.model;
    const int r = LoadPointTable(device);
    // Set whatever the load returned, so a failed load is not tried again.
    device.loaded = true;
    for (auto& group : device.groups) {
        auto& g = static_cast<CRSGroup&>(*group);
        // Each group's name index is rebuilt from the tags just read, and its stored name is set
        // to what the file held.
        g.RebuildNameIndex();
        g.stored_name = g.name;
    }
    // If another device in the model already has this GUID, this device takes a fresh one, is
    // marked dirty, and the project list is saved at once.
    const bool duplicate = std::any_of(
        manager.devices.begin(), manager.devices.end(),
        [&](const auto& other) { return other.get() != &device && other->guid == device.guid; });
    if (duplicate) {
        device.guid = NewGuidText();
        device.SetDirty(true);
        SaveProjectList(project, true);
    }
    return r;
}

}  // namespace kestrel
