/*
 * Runs the node OPC UA test server as a child process on a port FreePort picks. Start forks node
 * with the script's arguments and keeps only the write end of the child's stdin. It reads stdout
 * until READY appears and then closes it. The destructor closes that stdin, sends SIGTERM and
 * reaps the child.
 */
#include "kestrel/testing/ua_server_peer.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "kestrel/testing/free_port.h"

namespace kestrel::testing {

UaServerPeer::UaServerPeer(std::string pki, std::string user)
    : pki_(std::move(pki)), user_(std::move(user)) {}

// A peer that never forked has no child to end.
UaServerPeer::~UaServerPeer() {
    if (pid_ <= 0) return;
    ::close(stdin_);  // the server shuts down when its input ends
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
}

bool UaServerPeer::Start() {
    port_ = FreePort();
    const char* data = std::getenv("KESTREL_TEST_DATA");
    const std::string script =
        std::string(data ? data : ".") + "/tests/peers/opcua/ua_test_server.js";
    std::vector<std::string> args = {"node",  script, "--port", std::to_string(port_),
                                     "--pki", pki_};
    if (!user_.empty()) {
        args.push_back("--user");
        args.push_back(user_);
    }
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0) return false;
    if (::pipe2(out, O_CLOEXEC) != 0) return false;
    pid_ = ::fork();
    // The child's pipe copies on 0 and 1 lose close-on-exec through dup2, and 127 is its exit
    // status when node cannot be run.
    if (pid_ == 0) {
        ::dup2(in[0], 0);
        ::dup2(out[1], 1);
        std::vector<char*> argv;
        for (std::string& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        ::execvp("node", argv.data());
        ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    stdin_ = in[1];
    // The first start makes the server's key: it may take a while.
    std::string said;
    pollfd p{out[0], POLLIN, 0};
    // Output is gathered across reads, so a READY split over two chunks is still found. The loop
    // ends on READY, on 60 s with no data, or at end of output.
    while (said.find("READY") == std::string::npos && ::poll(&p, 1, 60000) > 0) {
        char chunk[256];
        const ssize_t n = ::read(out[0], chunk, sizeof chunk);
        if (n <= 0) break;
        said.append(chunk, static_cast<size_t>(n));
    }
    ::close(out[0]);
    return said.find("READY") != std::string::npos;
}

}  // namespace kestrel::testing
