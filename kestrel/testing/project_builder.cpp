/*
 * Builds a gateway project in memory and saves it into a home through the project's own save
 * routines. The constructor sets up the settings and the two channels that always exist.
 * ChannelOfKind adds further channels on first use. AddDevice, AddGroup and AddTag grow the model,
 * and Write runs last. It saves the settings, then each device, then the project list, so anything
 * a test sets before Write ends up on disk.
 */
#include "kestrel/testing/project_builder.h"

#include "kestrel/project/device_info.h"
#include "kestrel/project/point_table.h"
#include "kestrel/project/project_list.h"

namespace fs = std::filesystem;

namespace kestrel::testing {

// The project lives in <home>/xoproject, the same directory TempHome::project() names.
ProjectBuilder::ProjectBuilder(const fs::path& home)
    : home_(home), project_((home / "xoproject").string()) {
    settings_.rm_port = 0;
    // modbus() and http() dereference FindChannelByKind without a check, so both of these channels
    // must exist from construction on.
    for (const int32_t kind : {kChannelModbus, kChannelHttp}) {
        ChannelSettings channel = DefaultChannelSettings(kind);
        channel.name = kind == kChannelModbus ? "md" : "http";
        channel.cflg = 0;
        project_.channels.push_back(std::move(channel));
    }
}

// An existing channel of this kind is returned as it is, so repeated calls give the same channel
// and `name` is used only when the channel is first made.
ChannelSettings& ProjectBuilder::ChannelOfKind(int32_t kind, const char* name) {
    if (ChannelSettings* found = FindChannelByKind(project_.channels, kind)) return *found;
    ChannelSettings channel = DefaultChannelSettings(kind);
    channel.name = name;
    project_.channels.push_back(std::move(channel));
    return project_.channels.back();
}

ChannelSettings& ProjectBuilder::opcua() {
    return ChannelOfKind(kChannelOpcUa, "ua");
}

ChannelSettings& ProjectBuilder::mqtt() {
    return ChannelOfKind(kChannelMqtt, "mqtt");
}

// For name "Boiler" the device gets guid "G-Boiler", path "Boiler" and directory
// <project_dir>/Boiler. The model takes ownership of the device through the moved pointer, and the
// reference comes from what its AddDevice returns.
CRSDevice& ProjectBuilder::AddDevice(const std::string& name) {
    auto device = std::make_unique<CRSDevice>();
    device->name = name;
    device->guid = "G-" + name;
    device->path = name;
    device->directory = (fs::path(project_.model.project_dir) / name).string();
    device->manager = &project_.model;
    device->loaded = true;
    return *project_.model.AddDevice(std::move(device));
}

CRSDevice& ProjectBuilder::AddSimulationDevice(const std::string& name) {
    CRSDevice& device = AddDevice(name);
    // The simulation device is the plain device plus the enabled flag and the fixed ProgID and
    // CLSID strings.
    device.flag = kDeviceEnabled;
    device.da_progid = "Kestrel.Sim.1";
    device.da_clsid = "{4B455349-4D00-4441-8B5E-53494D000001}";
    return device;
}

CRSGroup& ProjectBuilder::AddGroup(CRSDevice& device, const std::string& name) {
    // The device creates the group itself and then adds it, and the cast relies on a CRSDevice's
    // NewGroup producing a CRSGroup.
    IBaseGroup* group = device.AddGroup(device.NewGroup());
    group->name = name;
    return static_cast<CRSGroup&>(*group);
}

CRSTag& ProjectBuilder::AddTag(CRSGroup& group, const std::string& name) {
    // As with groups, the cast relies on a CRSGroup's NewTag producing a CRSTag.
    IBaseTag* tag = group.AddTag(group.NewTag());
    tag->name = name;
    return static_cast<CRSTag&>(*tag);
}

// The first nonzero result ends Write, so files that come later in the order are not written.
int ProjectBuilder::Write() {
    fs::create_directories(project_.model.project_dir);
    if (const int r = settings_.Save(home_.string()); r != 0) return r;
    for (const auto& device : project_.model.devices) {
        fs::create_directories(device->directory);
        if (const int r = SaveDeviceInfo(*device); r != 0) return r;
        // Every device is marked dirty just before its point table is saved, whatever state
        // AddDevice left it in.
        device->dirty = true;
        if (const int r = SavePointTable(*device); r != 0) return r;
    }
    // This result is Write's result only when every save before it returned 0.
    return SaveProjectList(project_, true);
}

}  // namespace kestrel::testing
