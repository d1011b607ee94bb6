/*
 * Wraps a CKestrelApp built from options that carry the test's home and headless flag and turn the
 * watchdog off. The general log queue is drained after every stop.
 */
#include "kestrel/testing/gateway_fixture.h"

#include "kestrel/core/log.h"

namespace kestrel::testing {

namespace {

AppOptions OptionsFor(const std::filesystem::path& home, bool headless) {
    AppOptions options;
    options.home = home.string();
    options.headless = headless;
    options.start_watchdog = false;
    return options;
}

}  // namespace

GatewayFixture::GatewayFixture(IMainLoop& loop, const std::filesystem::path& home, bool headless)
    : app_(std::make_unique<CKestrelApp>(OptionsFor(home, headless), loop)) {}

GatewayFixture::~GatewayFixture() {
    Stop();
    // The app is reset before the final TakeAll, so the rows its destruction queues are dropped
    // too.
    app_.reset();
    GeneralLogQueue().TakeAll();
}

bool GatewayFixture::Init() {
    return app_->InitInstance() == CKestrelApp::Init::kRun;
}

bool GatewayFixture::StartUp() {
    return app_->StartUp();
}

void GatewayFixture::Stop() {
    if (!app_->ShutDown()) app_->Shutdown(false);
    GeneralLogQueue().TakeAll();
}

}  // namespace kestrel::testing
