// kestrel: the gateway program. It opens its desktop window when a display is available and runs
// headless otherwise (or with --headless).
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "kestrel/app/app.h"
#include "kestrel/core/main_loop.h"
#ifdef KESTREL_DESKTOP
#include "kestrel/ui/desktop.h"
#endif

namespace {

constexpr const char* kUsage =
    "usage: kestrel [--home DIR] [--headless] [--no-watchdog]\n"
    "\n"
    "OPC bridge gateway: OPC values and alarms served as Modbus TCP, HTTP JSON and to remote\n"
    "monitor clients.\n"
    "\n"
    "options:\n"
    "  --home DIR      the home: settings, project (xoproject/) and opcsim.xml; default\n"
    "                  $KESTREL_HOME, else the directory of the program file\n"
    "  --headless      no desktop window, even with a display; the log goes to stderr\n"
    "  --no-watchdog   do not start kestrelwatch (a service manager watches instead)\n"
    "  --help          this text\n"
    "\n"
    "environment:\n"
    "  KESTREL_HOME          the home when --home is not given\n"
    "  KESTREL_SECRET_KEY    the key file protecting device passwords; default\n"
    "                        $XDG_CONFIG_HOME/kestrel/secret.key, else\n"
    "                        $HOME/.config/kestrel/secret.key\n"
    "  XDG_RUNTIME_DIR       where lock files and sockets go\n"
    "  DISPLAY, WAYLAND_DISPLAY, QT_QPA_PLATFORM  the desktop window opens (without\n"
    "                        --headless)\n"
    "  LC_ALL, LC_MESSAGES, LANG  the language of the program's texts\n"
    "  NOTIFY_SOCKET         set by systemd: readiness and watchdog notifications\n"
    "\n"
    "signals: SIGINT and SIGTERM shut down in order, SIGHUP applies the project files.\n";

bool DisplayAvailable() {
#ifdef KESTREL_DESKTOP
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) {
        const char* v = std::getenv(name);
        if (v != nullptr && v[0] != '\0') return true;
    }
#endif
    return false;
}

int RunHeadless(const kestrel::AppOptions& options, int sig_fd) {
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
    app.WatchSignals(sig_fd);
    if (!app.StartUp()) return 1;
    loop.Run();
    app.DrainLog();
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    kestrel::AppOptions options;
    bool headless = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--home") == 0 && i + 1 < argc) {
            options.home = argv[++i];
        } else if (std::strcmp(argv[i], "--headless") == 0) {
            headless = true;
        } else if (std::strcmp(argv[i], "--no-watchdog") == 0) {
            options.start_watchdog = false;
        } else if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            std::fputs(kUsage, stdout);
            return 0;
        } else {
            std::fprintf(stderr, "kestrel: unknown option or missing value: %s\n\n", argv[i]);
            std::fputs(kUsage, stderr);
            return 2;
        }
    }
    options.headless = headless || !DisplayAvailable();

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

    int rc;
#ifdef KESTREL_DESKTOP
    if (!options.headless) {
        rc = kestrel::RunDesktop(argc, argv, options, sig_fd);
    } else {
        rc = RunHeadless(options, sig_fd);
    }
#else
    rc = RunHeadless(options, sig_fd);
#endif
    close(sig_fd);
    return rc;
}
