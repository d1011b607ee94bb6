#pragma once
// A project written into a home through the project's own encoders: the settings file, the
// project list with its channels, and each device's _inf.xml and point table. A test states the
// devices, groups, tags and channels it needs; the bytes on disk are the gateway's own.
//
// At the start the project has no device, both channels are switched off, and the remote
// monitor is off (port 0), so parallel runs share no fixed port.
#include <filesystem>
#include <string>

#include "kestrel/project/app_settings.h"
#include "kestrel/project/edit_project.h"

namespace kestrel::testing {

class ProjectBuilder {
  public:
    explicit ProjectBuilder(const std::filesystem::path& home);

    CAppSettings& settings() { return settings_; }
    ChannelSettings& modbus() { return *FindChannelByKind(project_.channels, kChannelModbus); }
    ChannelSettings& http() { return *FindChannelByKind(project_.channels, kChannelHttp); }
    // The OPC UA server channel, added (switched off, default settings) on first use.
    ChannelSettings& opcua();
    // The MQTT channel, added (switched off, default settings) on first use.
    ChannelSettings& mqtt();
    // A device in <project>/<name> with the guid "G-<name>" and the model's defaults.
    CRSDevice& AddDevice(const std::string& name);
    // An enabled device on the built-in simulation server ("Kestrel.Sim.1"), which the gateway
    // starts when the home holds opcsim.xml.
    CRSDevice& AddSimulationDevice(const std::string& name);
    CRSGroup& AddGroup(CRSDevice& device, const std::string& name);
    CRSTag& AddTag(CRSGroup& group, const std::string& name);

    // Writes every file. 0, or the first failing save's result.
    int Write();

  private:
    ChannelSettings& ChannelOfKind(int32_t kind, const char* name);

    std::filesystem::path home_;
    CAppSettings settings_;
    CEditProject project_;
};

}  // namespace kestrel::testing
