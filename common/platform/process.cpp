#include "common/platform/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <fstream>
#include <iterator>
#include <memory>
#include <thread>

#include "common/platform/paths.h"
#include "common/platform/unique_fd.h"

extern char** environ;

namespace kestrel::platform {
namespace {

class SpawnAttributes {
  public:
    SpawnAttributes() : ok_(posix_spawnattr_init(&attr_) == 0) {}
    ~SpawnAttributes() {
        if (ok_) posix_spawnattr_destroy(&attr_);
    }
    SpawnAttributes(const SpawnAttributes&) = delete;
    SpawnAttributes& operator=(const SpawnAttributes&) = delete;
    bool Ok() const { return ok_; }
    posix_spawnattr_t* Get() { return &attr_; }

  private:
    posix_spawnattr_t attr_;
    bool ok_;
};

class SpawnFileActions {
  public:
    SpawnFileActions() : ok_(posix_spawn_file_actions_init(&fa_) == 0) {}
    ~SpawnFileActions() {
        if (ok_) posix_spawn_file_actions_destroy(&fa_);
    }
    SpawnFileActions(const SpawnFileActions&) = delete;
    SpawnFileActions& operator=(const SpawnFileActions&) = delete;
    bool Ok() const { return ok_; }
    posix_spawn_file_actions_t* Get() { return &fa_; }

  private:
    posix_spawn_file_actions_t fa_;
    bool ok_;
};

bool EqualsNoCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) !=
            std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    }
    return true;
}

// Configured names come from a system whose program files end in ".exe".
std::string_view StripExe(std::string_view name) {
    constexpr std::string_view kExe = ".exe";
    if (name.size() > kExe.size() && EqualsNoCase(name.substr(name.size() - kExe.size()), kExe)) {
        name.remove_suffix(kExe.size());
    }
    return name;
}

std::string_view Basename(std::string_view path) {
    const size_t slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// Plain reads: a process that ends while its /proc files are read makes the read fail, which
// a stream would turn into an exception.
std::string ReadSmallFile(const std::string& path) {
    std::string text;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return text;
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) break;
        text.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return text;
}

// A zombie has ended; only its table entry remains.
bool IsZombie(const std::string& proc_dir) {
    const std::string stat = ReadSmallFile(proc_dir + "/stat");
    const size_t paren = stat.rfind(')');
    return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] == 'Z';
}

// The executable's file name: from the exe link when we may read it (own processes), else from
// argv[0], else the kernel's short name.
std::string ProgramNameOf(const std::string& proc_dir) {
    const std::string exe = ExecutableLinkOf(proc_dir);
    if (!exe.empty()) return std::string(Basename(exe));
    const std::string cmdline = ReadSmallFile(proc_dir + "/cmdline");
    const std::string argv0 = cmdline.substr(0, cmdline.find('\0'));
    if (!argv0.empty()) return std::string(Basename(argv0));
    std::string comm = ReadSmallFile(proc_dir + "/comm");
    if (!comm.empty() && comm.back() == '\n') comm.pop_back();
    return comm;
}

// Starts `exec_path` with argv[0] `name`; `keep_fd` (when not -1) stays open in the child.
int Spawn(const std::string& exec_path, const std::string& name,
          const std::vector<std::string>& args, int keep_fd, pid_t* pid) {
    SpawnAttributes attr;
    SpawnFileActions fa;
    if (!attr.Ok() || !fa.Ok()) return -1;
    // Our threads block the signals the main loop reads through a signalfd, and ignore SIGPIPE;
    // a started program must not inherit that, or it could not be stopped by a signal.
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    if (posix_spawnattr_setsigmask(attr.Get(), &none) != 0 ||
        posix_spawnattr_setsigdefault(attr.Get(), &all) != 0 ||
        posix_spawnattr_setflags(
            attr.Get(), POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF) != 0)
        return -1;
    for (int fd : {0, 1, 2}) {
        if (posix_spawn_file_actions_addopen(fa.Get(), fd, "/dev/null",
                                             fd == 0 ? O_RDONLY : O_WRONLY, 0) != 0)
            return -1;
    }
    // A dup2 onto itself clears close-on-exec in the child only.
    if (keep_fd >= 0 && posix_spawn_file_actions_adddup2(fa.Get(), keep_fd, keep_fd) != 0)
        return -1;
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(name.c_str()));
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    pid_t child = -1;
    if (posix_spawn(&child, exec_path.c_str(), fa.Get(), attr.Get(), argv.data(), environ) != 0)
        return -1;
    std::thread([child] {
        int status;
        while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
        }
    }).detach();
    if (pid != nullptr) *pid = child;
    return 0;
}

}  // namespace

int SpawnDetached(const std::string& path, const std::vector<std::string>& args, pid_t* pid) {
    return Spawn(path, path, args, -1, pid);
}

int SpawnDetachedImage(const std::string& name, std::string_view image,
                       const std::vector<std::string>& args, pid_t* pid) {
    const std::string label(Basename(name));
    UniqueFd fd(::memfd_create(label.c_str(), MFD_CLOEXEC | MFD_ALLOW_SEALING));
    if (!fd.Valid()) return -1;
    for (size_t done = 0; done < image.size();) {
        const ssize_t n = ::write(fd.Get(), image.data() + done, image.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return -1;
        done += static_cast<size_t>(n);
    }
    // Sealed: neither this process nor any other can change the copy any more.
    if (::fcntl(fd.Get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) !=
        0)
        return -1;
    // The child's standard descriptors are opened onto /dev/null before the program is run.
    if (fd.Get() <= 2) {
        fd.Reset(::fcntl(fd.Get(), F_DUPFD_CLOEXEC, 3));
        if (!fd.Valid()) return -1;
    }
    return Spawn("/proc/self/fd/" + std::to_string(fd.Get()), name, args, fd.Get(), pid);
}

bool IsProcessAlive(pid_t pid) {
    if (pid <= 0 || (::kill(pid, 0) != 0 && errno != EPERM)) return false;
    return !IsZombie("/proc/" + std::to_string(pid));
}

bool IsProcessRunning(std::string_view name) {
    name = StripExe(name);
    if (name.empty()) return false;
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir("/proc"), ::closedir);
    if (!dir) return false;
    while (const dirent* e = ::readdir(dir.get())) {
        if (!std::isdigit(static_cast<unsigned char>(e->d_name[0]))) continue;
        const std::string proc_dir = std::string("/proc/") + e->d_name;
        if (EqualsNoCase(StripExe(ProgramNameOf(proc_dir)), name) && !IsZombie(proc_dir))
            return true;
    }
    return false;
}

}  // namespace kestrel::platform
