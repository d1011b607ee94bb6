#pragma once
// The edit model (CRS*): what the user changes before applying it.
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "kestrel/tagdb/base_model.h"

namespace kestrel {

class CRSTag : public IBaseTag {};

class CRSGroup : public IBaseGroup {
  public:
    std::unique_ptr<IBaseTag> NewTag() const override { return std::make_unique<CRSTag>(); }
    void Clear() override;
    // The index is not kept up to date by AddTag: rebuild it after loading, renaming or
    // removing tags.
    void RebuildNameIndex();
    CRSTag* FindTag(const std::string& name) const;  // case-insensitive
    std::string NewTagName() const;                  // Tag1, Tag2, ...
    // Marks the group changed and its device's point table unsaved.
    void MarkChanged();

    // The group's tags or settings changed since its point table was read or written: leaving
    // its view asks whether to save.
    bool changed = false;
    // The name the point table file holds the group under (empty: not in the file yet).
    std::string stored_name;

    std::unordered_map<std::string, CRSTag*> name_index;  // lower-case name
};

class CRSManager;

class CRSDevice : public IBaseDevice {
  public:
    std::unique_ptr<IBaseGroup> NewGroup() const override { return std::make_unique<CRSGroup>(); }
    std::string NewGroupName() const;  // Group1, Group2, ...
    // Marks the point table unsaved; also marks the project modified.
    void SetDirty(bool dirty);
    // Takes over the configured fields except name, guid, path and attribute map.
    void CopySettingsFrom(const IBaseDevice& other);

    CRSManager* manager = nullptr;
    bool loaded = false;
    bool dirty = false;
};

class CRSManager {
  public:
    explicit CRSManager(std::string project_dir);
    ~CRSManager();

    CRSDevice* FindDeviceByName(const std::string& name) const;
    CRSDevice* FindDeviceByGuid(const std::string& guid) const;
    std::string NewDeviceName() const;                        // os1, os2, ... by free directory
    CRSDevice* AddDevice(std::unique_ptr<CRSDevice> device);  // used by loading: no flags set
    void RemoveDevice(CRSDevice* device);                     // deletes it; marks modified
    void MarkModified() { modified = needs_apply = true; }

    std::string project_dir;
    std::vector<std::unique_ptr<CRSDevice>> devices;
    bool modified = false;
    bool needs_apply = false;
    int32_t dbver = 0;
};

}  // namespace kestrel
