#pragma once
// The update client as the application starts it: from the settings of kestrel.xml.
#include <memory>
#include <string>

#include "kestrel/core/main_loop.h"
#include "kestrel/project/app_settings.h"
#include "kestrel/update/at_link_wnd.h"

namespace kestrel {

// The started client, or null when no host is set (the client then sends nothing at all) or the
// settings cannot be used (logged, without the key or the password). `update_dir` is
// <home>/update.
std::unique_ptr<CATLinkWnd> StartUpdateLink(IMainLoop& loop, const UpdateSettings& settings,
                                            const std::string& update_dir);

}  // namespace kestrel
