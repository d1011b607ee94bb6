// kestrelwatch: the watchdog of one gateway home. Started by the gateway with its home and mode;
// starts the gateway beside its own program file again when the heartbeat stops. It has no
// window here: the desktop brings its tray icon.
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "common/platform/msg_socket.h"
#include "common/platform/named_lock.h"
#include "common/platform/paths.h"
#include "common/platform/runtime_dir.h"
#include "kestrelwatch/watchdog.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Options {
    std::string home;
    bool headless = false;
};

// The gateway passes its home and mode; anything else on the command line is ignored.
Options ParseOptions(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--home") == 0 && i + 1 < argc) {
            o.home = argv[++i];
        } else if (std::strcmp(argv[i], "--headless") == 0) {
            o.headless = true;
        }
    }
    return o;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace kestrel;
    const Options options = ParseOptions(argc, argv);
    const platform::ProgramPaths paths =
        platform::DeriveProgramPaths(platform::ResolveHome(options.home), "kestrelwatch");

    // One watchdog per home; the gateway starts one at every start, so a second ends quietly.
    platform::CNamedLock instance(paths.instance_key);
    if (instance.Open() != 0) {
        std::fprintf(stderr, "kestrelwatch: cannot create the single-instance lock %s: %s\n",
                     instance.Path().c_str(), platform::RuntimeProblem(instance.Error()).c_str());
        return 1;
    }
    if (!instance.TryLock()) return 0;

    watch::GatewayCommand gateway;
    gateway.program = platform::ProgramBesideSelf("kestrel");
    if (gateway.program.empty()) {
        std::fprintf(stderr, "kestrelwatch: cannot read its own program path\n");
        return 1;
    }
    gateway.args = {"--home", paths.exe_dir};
    if (options.headless) gateway.args.push_back("--headless");

    // Blocked before the worker starts, so only the signalfd sees them.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    sigprocmask(SIG_BLOCK, &signals, nullptr);
    const int sig_fd = signalfd(-1, &signals, SFD_NONBLOCK | SFD_CLOEXEC);

    platform::CMessageReceiver receiver;
    // Without messages the gateway's quit would never arrive and the watchdog would outlive it.
    if (receiver.Bind(paths.window_property) != 0) {
        std::fprintf(stderr, "kestrelwatch: cannot receive messages as %s: %s\n",
                     paths.window_property.c_str(),
                     platform::RuntimeProblem(receiver.Error()).c_str());
        return 1;
    }
    watch::CWatchdog watchdog(paths.directory_key, gateway);
    watchdog.Start(static_cast<uint32_t>(::getpid()));

    auto next_check = Clock::now() + std::chrono::milliseconds(watch::kCheckPeriodMs);
    for (;;) {
        const auto now = Clock::now();
        if (now >= next_check) {
            // A late check is not repeated: at most one is ever due.
            next_check += std::chrono::milliseconds(watch::kCheckPeriodMs);
            if (next_check <= now)
                next_check = now + std::chrono::milliseconds(watch::kCheckPeriodMs);
            watchdog.CheckHeartbeat();
            continue;
        }
        pollfd fds[2] = {{receiver.Fd(), POLLIN, 0}, {sig_fd, POLLIN, 0}};
        const auto wait =
            std::chrono::duration_cast<std::chrono::milliseconds>(next_check - now).count() + 1;
        if (::poll(fds, 2, static_cast<int>(wait)) <= 0) continue;
        if (fds[1].revents & POLLIN) {
            watchdog.Quit();
            break;
        }
        if (fds[0].revents & POLLIN) {
            std::vector<platform::ProgramMessage> messages;
            receiver.Receive(messages);
            bool quit = false;
            for (const auto& m : messages) quit = quit || watchdog.OnMessage(m.msg, m.wparam);
            if (quit) break;
        }
    }
    if (sig_fd >= 0) ::close(sig_fd);
    return 0;
}
