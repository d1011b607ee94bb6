/*
 * Couples a gateway with its main window for UI tests. Start initialises the gateway, builds the
 * frame, lets the test adjust it, starts the gateway, and then refreshes and shows the frame.
 */
#include "kestrel/testing/window/window_fixture.h"

namespace kestrel::testing {

WindowFixture::WindowFixture(const std::filesystem::path& home)
    : gateway_(loop_, home, /*headless=*/false) {}

WindowFixture::~WindowFixture() {
    gateway_.Stop();
    // The gateway is stopped while the frame still exists, and the frame is destroyed afterwards.
    frame_.reset();
}

bool WindowFixture::Start(const std::function<void(CMainFrame&)>& prepare) {
    if (!gateway_.Init()) return false;
    frame_ = std::make_unique<CMainFrame>(app());
    // `prepare` sees the frame after Init but before StartUp.
    if (prepare) prepare(*frame_);
    if (!gateway_.StartUp()) return false;
    frame_->Refresh();
    frame_->show();
    return true;
}

}  // namespace kestrel::testing
