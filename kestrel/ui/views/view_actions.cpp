#include "kestrel/ui/views/view_actions.h"

#include "kestrel/ui/main_frame.h"
#include "kestrel/update/at_link_wnd.h"

namespace kestrel {

ViewActions DesktopViewActions(CMainFrame& frame) {
    ViewActions a;
    CKestrelApp& app = frame.App();
    a.help_address = [&app]() -> std::string {
        CATLinkWnd* link = app.UpdateLink();
        return link == nullptr ? std::string() : link->WebAddress();
    };
    return a;
}

}  // namespace kestrel
