#pragma once
// Small helpers for tests that need real files, environment settings and second processes.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "common/platform/unique_fd.h"

namespace kestrel::testing {

class TempDir {
  public:
    TempDir() {
        std::string tmpl =
            (std::filesystem::temp_directory_path() / "kestrel_common_XXXXXX").string();
        if (::mkdtemp(tmpl.data()) != nullptr) path_ = tmpl;
    }
    ~TempDir() {
        std::error_code ec;
        if (!path_.empty()) std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& Path() const { return path_; }

  private:
    std::string path_;
};

// Sets (or with nullopt removes) an environment variable for one scope.
class ScopedEnv {
  public:
    ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        if (value)
            ::setenv(name, value->c_str(), 1);
        else
            ::unsetenv(name);
    }
    ~ScopedEnv() {
        if (old_)
            ::setenv(name_, old_->c_str(), 1);
        else
            ::unsetenv(name_);
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

  private:
    const char* name_;
    std::optional<std::string> old_;
};

// One-byte signals between a parent and a forked child.
class Pipe {
  public:
    Pipe() {
        int fds[2] = {-1, -1};
        if (::pipe(fds) == 0) {
            read_.Reset(fds[0]);
            write_.Reset(fds[1]);
        }
    }
    void Send(char c = 'x') { (void)!::write(write_.Get(), &c, 1); }
    // Whether a byte waits within `ms` milliseconds.
    bool Ready(int ms) {
        pollfd p{read_.Get(), POLLIN, 0};
        return ::poll(&p, 1, ms) == 1;
    }
    // The byte received, or 0 when the other side closed.
    char Wait() {
        char c = 0;
        return ::read(read_.Get(), &c, 1) == 1 ? c : 0;
    }

  private:
    platform::UniqueFd read_, write_;
};

// Runs `fn` in a forked child; returns fn's result as exit status, or -1 when the child died of
// a signal. The child leaves with _exit so nothing of the test runner runs twice.
inline int RunInChild(const std::function<int()>& fn) {
    const pid_t pid = ::fork();
    if (pid == 0) ::_exit(fn());
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid) return -2;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Starts `fn` in a forked child without waiting; the caller reaps it with WaitChild.
inline pid_t StartChild(const std::function<int()>& fn) {
    const pid_t pid = ::fork();
    if (pid == 0) ::_exit(fn());
    return pid;
}

inline int WaitChild(pid_t pid) {
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid) return -2;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Lock files and per-user sockets of a test live in a private runtime directory.
class RuntimeDirTest : public ::testing::Test {
  protected:
    TempDir runtime_;
    ScopedEnv runtime_env_{"XDG_RUNTIME_DIR", runtime_.Path()};
    // A name no other test run on the machine uses.
    std::string UniqueKey(const std::string& what) const {
        return "KT" + std::to_string(::getpid()) + "_" + what;
    }
};

}  // namespace kestrel::testing
