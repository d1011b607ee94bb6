#pragma once
// The edit project: what the user changes before applying it — the edit model of devices,
// groups and tags, and the settings of the northbound channels.
#include <string>
#include <vector>

#include "kestrel/project/channel_settings.h"
#include "kestrel/tagdb/edit_model.h"

namespace kestrel {

class CEditProject {
  public:
    explicit CEditProject(std::string project_dir) : model(std::move(project_dir)) {}
    CEditProject(const CEditProject&) = delete;
    CEditProject& operator=(const CEditProject&) = delete;

    CRSManager model;
    std::vector<ChannelSettings> channels;
};

}  // namespace kestrel
