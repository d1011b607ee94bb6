#pragma once
// The gateway with its desktop window on a home, started as the desktop program starts it: the
// Qt main loop, the application object, the main frame, the start-up, the tree filled and the
// frame shown. Only window tests link this (it brings Qt).
#include <filesystem>
#include <functional>
#include <memory>

#include "kestrel/testing/gateway_fixture.h"
#include "kestrel/ui/main_frame.h"
#include "kestrel/ui/qt_main_loop.h"

namespace kestrel::testing {

class WindowFixture {
  public:
    explicit WindowFixture(const std::filesystem::path& home);
    // The gateway ends first, then its window goes.
    ~WindowFixture();
    WindowFixture(const WindowFixture&) = delete;
    WindowFixture& operator=(const WindowFixture&) = delete;

    // `prepare` sees the frame after it is made and before the start-up (a size, an early show).
    // False when the gateway refused to run or its start-up failed.
    bool Start(const std::function<void(CMainFrame&)>& prepare = {});

    CKestrelApp& app() { return gateway_.app(); }
    CMainFrame& frame() { return *frame_; }
    CQtMainLoop& loop() { return loop_; }

  private:
    CQtMainLoop loop_;
    GatewayFixture gateway_;
    std::unique_ptr<CMainFrame> frame_;
};

}  // namespace kestrel::testing
