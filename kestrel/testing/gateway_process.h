#pragma once
// The gateway program (KESTREL_BINARY) as a process of its own on a home, headless and without
// a watchdog, its stderr kept in a file beside the home; ended with SIGTERM when it goes.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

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
    std::string Log() const { return ReadWholeFile(log_); }

  private:
    std::filesystem::path log_;
    pid_t pid_ = -1;
};

}  // namespace kestrel::testing
