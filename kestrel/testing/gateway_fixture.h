#pragma once
// The gateway in the test's own process: its application object on a home, driven by the test's
// main loop. Tests without a window use it as it is; the window fixture (window/) adds the frame.
#include <filesystem>
#include <memory>

#include "kestrel/app/app.h"

namespace kestrel::testing {

class GatewayFixture {
  public:
    // `loop` outlives the fixture. No watchdog is started.
    GatewayFixture(IMainLoop& loop, const std::filesystem::path& home, bool headless = true);
    // Stop().
    ~GatewayFixture();
    GatewayFixture(const GatewayFixture&) = delete;
    GatewayFixture& operator=(const GatewayFixture&) = delete;

    // InitInstance: true when the gateway is to run.
    bool Init();
    // The start-up proper (links, channels, timer).
    bool StartUp();
    bool Start() { return Init() && StartUp(); }
    // Ends the gateway unless the test already did (then without writing files), and drops the
    // log rows it left. The application object stays until the fixture goes.
    void Stop();

    CKestrelApp& app() { return *app_; }

  private:
    std::unique_ptr<CKestrelApp> app_;
};

}  // namespace kestrel::testing
