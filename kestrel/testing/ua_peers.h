#pragma once
// The real OPC UA peers of the tests: the node-opcua test server (a child process driven
// by commands on its stdin) and a TCP proxy on 127.0.0.1 that can cut every connection through
// it and refuse new ones until restored.
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kestrel::testing {

class UaTestServer {
  public:
    // `pki` holds the server's own certificate (made at its first start); `user` "name:password"
    // or empty.
    UaTestServer(int port, std::string pki, std::string user);
    ~UaTestServer();
    UaTestServer(const UaTestServer&) = delete;
    UaTestServer& operator=(const UaTestServer&) = delete;

    // Starts the process and waits for its "READY" line; false when it did not come.
    bool Start();
    // SIGKILL, as a crash would end it.
    void Kill();
    // Sends one command and returns its answer line ("OK", "COUNT 5", ...); empty on failure.
    std::string Command(const std::string& line);
    // The server's own certificate (PEM), as an operator would copy it to the trusted folder.
    std::string CertificatePath() const { return pki_ + "/own/certs/certificate.pem"; }
    int port() const { return port_; }
    std::string Url() const { return "opc.tcp://127.0.0.1:" + std::to_string(port_); }

  private:
    std::string ReadLine(int timeout_ms);

    int port_;
    std::string pki_, user_;
    pid_t pid_ = -1;
    int in_ = -1, out_ = -1;
    std::string buffer_;
};

class TcpProxy {
  public:
    // Listens on a free port of 127.0.0.1 and forwards each connection to `target_port`.
    explicit TcpProxy(int target_port);
    ~TcpProxy();
    TcpProxy(const TcpProxy&) = delete;
    TcpProxy& operator=(const TcpProxy&) = delete;

    int port() const { return port_; }
    // Closes every connection through the proxy; new ones are refused until Restore().
    void Cut();
    void Restore();
    // Connections accepted and forwarded so far.
    int forwarded() const { return forwarded_.load(); }

  private:
    void Run();

    int target_;
    int port_ = 0;
    int listen_fd_ = -1;
    int wake_[2] = {-1, -1};
    std::atomic<bool> blocked_{false};
    std::atomic<bool> cut_{false};
    std::atomic<int> forwarded_{0};
    std::thread thread_;
};

}  // namespace kestrel::testing
