#pragma once
// ks_opc.xml: the device list and the channels of the project; device_list.xml is its older
// name, read when ks_opc.xml cannot be, and deleted after every successful save.
#include <cstdint>
#include <pugixml.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace kestrel {

class CDb;
class CEditProject;
struct ChannelSettings;
struct ProjectFileProblem;

constexpr const char* kProjectListFile = "ks_opc.xml";
constexpr const char* kOldProjectListFile = "device_list.xml";

struct ProjectEntry {
    std::string guid;
    std::string path;  // as stored (backslashes of a relative path already "/")
};

struct ProjectListData {
    int32_t dbver = 0;
    std::vector<ProjectEntry> devices;
    pugi::xml_document doc;
    pugi::xml_node tx;   // the channels, empty when there is no "tx" after "rx"
    int error_line = 0;  // where a malformed text stopped the parser, when known
};

// GBK bytes -> list. 0, or a negative XmlParseResult; -3 when there is no root element.
int DecodeProjectList(std::string_view gbk, ProjectListData& out);
// List -> GBK bytes. False when a text has no GBK form.
bool EncodeProjectList(int32_t dbver, const std::vector<ProjectEntry>& devices,
                       const std::vector<ChannelSettings>& channels, std::string& gbk);

// Reads ks_opc.xml, else device_list.xml, from the project directory. 0 or -1. With `problem`
// given the read is checked: a ks_opc.xml that is there but cannot be used is noted and not
// replaced by the older file.
int ReadProjectList(const std::string& project_dir, ProjectListData& out,
                    ProjectFileProblem* problem = nullptr);

// Edit project: devices with their _inf.xml and the channel settings, plus the two default
// channels when missing (which marks the project modified). 0, or -1 when neither list file can
// be read (the project stays empty).
int LoadEditModel(CEditProject& project);
// Run model: devices with their _inf.xml; the channel settings for the run channels.
// With `problem` given every file is checked (see ReadProjectList, LoadDeviceInfo and
// LoadPointTable) and the first that cannot be used is named there: the result is then
// kFileDamaged unless the list itself could not be read.
int LoadRunModel(CDb& db, std::vector<ChannelSettings>& channels,
                 ProjectFileProblem* problem = nullptr);
// Run model with every device's point table (start-up and apply).
int LoadRunModelFull(CDb& db, std::vector<ChannelSettings>& channels,
                     ProjectFileProblem* problem = nullptr);
// Writes ks_opc.xml when modified or forced; dbver rises only when modified.
// 0, or -1 when the file cannot be written (the modified flag stays).
int SaveProjectList(CEditProject& project, bool force);

}  // namespace kestrel
