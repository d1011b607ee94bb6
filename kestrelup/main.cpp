// kestrelup: installs the gateway program that the update client downloaded. The gateway starts
// it from <home>/update at its own start-up and ends; see docs/online_update.md.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "common/platform/paths.h"
#include "kestrelup/updater.h"

int main(int argc, char** argv) {
    using kestrel::updater::CUpdater;
    const std::vector<std::string> args(argv + 1, argv + argc);
    kestrel::updater::UpdaterPaths paths;
    std::string error;
    if (!kestrel::updater::DeriveUpdaterPaths(kestrel::platform::OwnExecutablePath(), args, paths,
                                              error)) {
        std::fprintf(stderr,
                     "kestrelup: %s\nusage: kestrelup [--home DIR] [--program FILE] "
                     "[--headless]\n",
                     error.c_str());
        return 2;
    }
    signal(SIGPIPE, SIG_IGN);
    // The gateway starts this program from a sealed in-memory copy whose descriptor it inherits;
    // nothing it starts in turn should keep that copy alive.
    ::close_range(3, ~0U, 0);
    CUpdater updater(paths);
    updater.Begin();
    while (updater.GetState() == CUpdater::State::kWaiting) {
        std::this_thread::sleep_for(std::chrono::milliseconds(CUpdater::kTickMs));
        updater.OnTick();
    }
    return updater.GetState() == CUpdater::State::kEnded ? 0 : 1;
}
