/*
 * Reads and writes the project list and builds the edit and run models from it. DecodeProjectList
 * turns GBK XML into a version number, device entries and the channel node, and EncodeProjectList
 * writes the reverse, always with the devices under "rx" and the channels under "tx".
 * ReadProjectList tries the current file name and then the older one; both loaders fill each
 * device from its list entry and its info file. SaveProjectList writes atomically and updates the
 * in-memory dbver and modified flag only after the write succeeds. The tx node points into the
 * document held by ProjectListData, so it is only usable while that data lives.
 */
#include "kestrel/project/project_list.h"

#include <unistd.h>

#include <memory>

#include "common/atomic_file.h"
#include "common/format.h"
#include "common/guid.h"
#include "kestrel/project/channel_settings.h"
#include "kestrel/project/device_info.h"
#include "kestrel/project/device_path.h"
#include "kestrel/project/edit_project.h"
#include "kestrel/project/file_result.h"
#include "kestrel/project/point_table.h"
#include "kestrel/project/project_log.h"
#include "kestrel/project/xml_text.h"
#include "kestrel/tagdb/edit_model.h"
#include "kestrel/tagdb/run_model.h"

namespace kestrel {

namespace {

// The path goes through NormaliseDevicePath here, so ProjectEntry::path holds the normalised form
// rather than the raw attribute.
ProjectEntry ReadEntry(const pugi::xml_node& device) {
    return {XmlText(device, "guid"), NormaliseDevicePath(XmlText(device, "path"))};
}

// Both a failed read and a failed decode give kFileUnreadable. Only a decode failure is logged and
// noted here; a document without a root gets its own text instead of the generic XML text. `why`
// comes from the read step alone, so a file that was read but could not be decoded reports kNone.
int ReadListFile(const std::string& path, ProjectListData& out, ProjectFileProblem* problem,
                 ReadFailure* why) {
    std::string bytes;
    // A missing list is reported once by the caller, after the older name was tried too.
    if (ReadProjectFile(path, bytes, MissingFile::kQuiet, problem, why) != 0)
        return kFileUnreadable;
    const int r = DecodeProjectList(bytes, out);
    if (r != 0) {
        LogXmlProblem(path, r, out.error_line);
        NoteProblem(problem, path, out.error_line,
                    r == kFileNoRoot ? "没有根元素" : XmlProblemText(r));
        return kFileUnreadable;
    }
    return 0;
}

// Fills a device's common fields from its list entry and its _inf.xml.
void PrepareDevice(IBaseDevice& device, const std::string& project_dir, const ProjectEntry& entry,
                   ProjectFileProblem* problem = nullptr) {
    device.guid = entry.guid;
    device.path = entry.path;
    device.directory = DeviceDirectory(project_dir, entry.path);
    LoadDeviceInfo(device, problem);
}

}  // namespace

// Every field is reset first, so a failed parse leaves an empty list and not entries from an
// earlier call; ReadProjectList relies on this when it falls back to the older file with the same
// `out`.
int DecodeProjectList(std::string_view gbk, ProjectListData& out) {
    out.dbver = 0;
    out.devices.clear();
    out.tx = {};
    out.error_line = 0;
    if (const int r = ParseGbkXml(gbk, out.doc, &out.error_line); r != kXmlOk) return r;
    const pugi::xml_node root = out.doc.document_element();
    if (!root) return kFileNoRoot;
    out.dbver = XmlInt(root, "dbver");
    // Older files put the devices straight into the root, before "rx".
    pugi::xml_node cursor;
    for (pugi::xml_node n = root.first_child(); n; n = n.next_sibling()) {
        if (n.type() != pugi::node_element) continue;
        const std::string_view name = n.name();
        // Elements after "rx" are not scanned here: devices inside rx are read below, and a stray
        // root device after rx is not read.
        if (name == "rx") break;
        if (name == "device") {
            out.devices.push_back(ReadEntry(n));
            cursor = n;
        }
    }
    // Without an "rx", the cursor stays on the last root device (or is null), and "tx" is still
    // looked up from there.
    if (const pugi::xml_node rx = NextElement(root, cursor, "rx")) {
        for (pugi::xml_node d = rx.child("device"); d; d = d.next_sibling("device")) {
            out.devices.push_back(ReadEntry(d));
        }
        cursor = rx;
    }
    out.tx = NextElement(root, cursor, "tx");
    return 0;
}

// Writes only the newer layout, whatever layout was read. The result is false only when
// WriteGbkXml cannot produce the GBK bytes.
bool EncodeProjectList(int32_t dbver, const std::vector<ProjectEntry>& devices,
                       const std::vector<ChannelSettings>& channels, std::string& gbk) {
    pugi::xml_document doc;
    pugi::xml_node root = doc.append_child("root");
    SetXmlInt(root, "dbver", dbver);
    pugi::xml_node rx = root.append_child("rx");
    for (const auto& entry : devices) {
        pugi::xml_node d = rx.append_child("device");
        SetXmlText(d, "guid", entry.guid);
        SetXmlText(d, "path", entry.path);
    }
    pugi::xml_node tx = root.append_child("tx");
    SaveChannelList(channels, tx);
    return WriteGbkXml(doc, kGbkDeclaration, gbk);
}

int ReadProjectList(const std::string& project_dir, ProjectListData& out,
                    ProjectFileProblem* problem) {
    const std::string path = JoinPath(project_dir, kProjectListFile);
    ReadFailure why = ReadFailure::kNone, old_why = ReadFailure::kNone;
    if (ReadListFile(path, out, problem, &why) == 0) return 0;
    // A list that is there but damaged is not replaced by the older file when checking.
    if (problem != nullptr && !problem->file.empty()) return kFileUnreadable;
    if (ReadListFile(JoinPath(project_dir, kOldProjectListFile), out, problem, &old_why) == 0)
        return 0;
    // The "project is empty" line appears only when both files are missing; any other failure was
    // already logged by ReadListFile.
    if (why == ReadFailure::kMissing && old_why == ReadFailure::kMissing)
        LogProjectProblem(FormatText("工程列表文件 %s 不存在, 工程为空", path.c_str()));
    // NoteProblem keeps the first note only. If the older file was there but damaged, its note
    // stands and this one is dropped.
    NoteProblem(problem, path, 0, "文件不存在");
    return kFileUnreadable;
}

// Devices and channels are cleared before the read, so a list that cannot be read leaves the
// project empty. The read is not checked, because no `problem` is passed.
int LoadEditModel(CEditProject& project) {
    CRSManager& manager = project.model;
    manager.devices.clear();
    project.channels.clear();
    ProjectListData list;
    if (ReadProjectList(manager.project_dir, list) != 0) return kFileUnreadable;
    manager.dbver = list.dbver;
    for (const auto& entry : list.devices) {
        auto device = std::make_unique<CRSDevice>();
        PrepareDevice(*device, manager.project_dir, entry);
        // Generating a missing guid is not a change the user has to save.
        if (device->guid.empty()) device->guid = NewGuidText();
        manager.AddDevice(std::move(device));
    }
    project.channels = LoadChannelList(list.tx);
    // A project always holds one channel of each kind.
    const struct {
        int32_t kind;
        const char* name;
    } defaults[] = {{kChannelModbus, "md"}, {kChannelHttp, "http"}};
    for (const auto& d : defaults) {
        if (FindChannelByKind(project.channels, d.kind)) continue;
        project.channels.push_back(DefaultChannelSettings(d.kind));
        project.channels.back().name = d.name;
        manager.MarkModified();
        // The next save rewrites the user's list file: say why.
        LogProjectProblem(FormatText("工程列表缺少默认通道 %s, 已添加; 工程列表 %s 将被重写",
                                     d.name,
                                     JoinPath(manager.project_dir, kProjectListFile).c_str()));
    }
    return 0;
}

int LoadRunModel(CDb& db, std::vector<ChannelSettings>& channels, ProjectFileProblem* problem) {
    db.devices.clear();
    ProjectListData list;
    if (ReadProjectList(db.project_dir, list, problem) != 0) return kFileUnreadable;
    db.dbver = list.dbver;
    for (const auto& entry : list.devices) {
        auto device = std::make_unique<CDbDevice>();
        PrepareDevice(*device, db.project_dir, entry, problem);
        // The stored correction is multiplied by 60; for example, 480 gives a time_bias_sec of
        // 28800.
        device->time_bias_sec = device->tz_correction * 60;
        db.AddDevice(std::move(device));
    }
    channels = LoadChannelList(list.tx);
    // The result reflects any problem held in `problem`, whichever file it came from, including
    // one noted before this call.
    return problem != nullptr && !problem->file.empty() ? kFileDamaged : kFileOk;
}

int LoadRunModelFull(CDb& db, std::vector<ChannelSettings>& channels, ProjectFileProblem* problem) {
    const int r = LoadRunModel(db, channels, problem);
    if (r == kFileUnreadable) return r;
    // Point tables are still loaded when the list or a device info file was damaged; only an
    // unreadable list stops the load. Each LoadPointTable result is ignored, and its problems show
    // up through `problem`.
    for (auto& device : db.devices) LoadPointTable(*device, problem);
    return problem != nullptr && !problem->file.empty() ? kFileDamaged : kFileOk;
}

int SaveProjectList(CEditProject& project, bool force) {
    CRSManager& manager = project.model;
    if (!force && !manager.modified) return 0;
    // A forced save of an unmodified project keeps the version. A modified project at dbver 7 is
    // written as 8, and 8 is stored back only after the write succeeds, so a failed save retries
    // with the same number.
    const int32_t dbver = manager.modified ? manager.dbver + 1 : manager.dbver;
    std::vector<ProjectEntry> entries;
    entries.reserve(manager.devices.size());
    for (const auto& device : manager.devices) entries.push_back({device->guid, device->path});
    std::string bytes;
    if (!EncodeProjectList(dbver, entries, project.channels, bytes)) {
        LogProjectProblem("工程列表含有无法保存的字符");
        return kFileUnreadable;
    }
    const std::string path = JoinPath(manager.project_dir, kProjectListFile);
    if (WriteFileAtomic(path, bytes) != 0) {
        LogProjectProblem(FormatText("无法写入工程文件 %s", path.c_str()));
        return kFileUnreadable;
    }
    manager.dbver = dbver;
    manager.modified = false;
    ::unlink(JoinPath(manager.project_dir, kOldProjectListFile).c_str());
    return 0;
}

}  // namespace kestrel
