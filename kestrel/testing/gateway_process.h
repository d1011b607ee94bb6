#pragma once
// The gateway program (KESTREL_BINARY) as a process of its own on a home, headless and without
// a watchdog, its stderr kept in a file beside the home; ended with SIGTERM when it goes. Also
// the program run once as a tool.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "kestrel/testing/temp_home.h"

namespace kestrel::testing {

class GatewayProcess {
  public:
    explicit GatewayProcess(const std::filesystem::path& home)
        : log_(home.parent_path() / (home.filename().string() + ".stderr")) {
        const char* bin = std::getenv("KESTREL_BINARY");
        if (bin == nullptr) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            const int fd = ::open(log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            ::dup2(fd, 2);
            ::execl(bin, bin, "--home", home.c_str(), "--headless", "--no-watchdog", nullptr);
            ::_exit(127);
        }
    }
    ~GatewayProcess() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
    }
    GatewayProcess(const GatewayProcess&) = delete;
    GatewayProcess& operator=(const GatewayProcess&) = delete;

    bool started() const { return pid_ > 0; }
    // SIGHUP: the gateway applies the project files as they are now.
    void Apply() const {
        if (pid_ > 0) ::kill(pid_, SIGHUP);
    }
    std::string Log() const { return ReadWholeFile(log_); }

  private:
    std::filesystem::path log_;
    pid_t pid_ = -1;
};

// The gateway program run as a tool (`kestrel --new-token ...`): its exit status and what it
// wrote to standard output and error.
struct ToolRun {
    int status = -1;
    std::string out;
};

inline ToolRun RunGatewayTool(const std::string& args) {
    const char* bin = std::getenv("KESTREL_BINARY");
    ToolRun run;
    if (bin == nullptr) return run;
    FILE* pipe = ::popen((std::string(bin) + " " + args + " 2>&1").c_str(), "r");
    if (pipe == nullptr) return run;
    char buf[256];
    while (std::fgets(buf, sizeof buf, pipe) != nullptr) run.out += buf;
    const int status = ::pclose(pipe);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

}  // namespace kestrel::testing
