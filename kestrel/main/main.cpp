// kestrel: the gateway program.
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "kestrel/app/app.h"
#include "kestrel/core/log.h"
#include "kestrel/core/main_loop.h"

namespace {

void Usage() {
    std::fprintf(stderr, "usage: kestrel [--home DIR] [--headless]\n");
}

}  // namespace

int main(int argc, char** argv) {
    kestrel::AppOptions options;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--home") == 0 && i + 1 < argc) {
            options.home = argv[++i];
        } else if (std::strcmp(argv[i], "--headless") == 0) {
            options.headless = true;
        } else if (std::strcmp(argv[i], "--no-watchdog") == 0) {
            options.start_watchdog = false;
        } else {
            Usage();
            return 2;
        }
    }
    // There is no desktop window yet, so every run is headless.
    options.headless = true;

    // Signals become readable events of the main loop, so shutdown runs on the main thread.
    // Blocked before any thread starts, so every thread inherits the mask.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGHUP);
    sigprocmask(SIG_BLOCK, &signals, nullptr);
    signal(SIGPIPE, SIG_IGN);
    const int sig_fd = signalfd(-1, &signals, SFD_NONBLOCK | SFD_CLOEXEC);

    kestrel::CPollLoop loop;
    kestrel::CKestrelApp app(options, loop);
    switch (app.InitInstance()) {
        case kestrel::CKestrelApp::Init::kEndNow:
            return 0;
        case kestrel::CKestrelApp::Init::kFail:
            return 1;
        case kestrel::CKestrelApp::Init::kRun:
            break;
    }
    loop.WatchReadable(sig_fd, [&] {
        signalfd_siginfo info{};
        while (read(sig_fd, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
            if (info.ssi_signo == SIGINT || info.ssi_signo == SIGTERM) {
                app.Shutdown();
            } else if (info.ssi_signo == SIGHUP) {
                app.ApplyProjectFiles();
            }
        }
    });
    if (!app.StartUp()) {
        close(sig_fd);
        return 1;
    }
    loop.Run();
    app.DrainLog();
    close(sig_fd);
    return 0;
}
