#pragma once
// The node-opcua test server (tests/peers/opcua/ua_test_server.js) as a child process of the
// test: started on a free port of 127.0.0.1, ready once it says so, ended with the peer.
#include <sys/types.h>

#include <string>

namespace kestrel::testing {

class UaServerPeer {
  public:
    // `pki`: the server's own certificate folder; `user`: "name:password" or empty.
    UaServerPeer(std::string pki, std::string user);
    ~UaServerPeer();
    UaServerPeer(const UaServerPeer&) = delete;
    UaServerPeer& operator=(const UaServerPeer&) = delete;

    // False when the server did not say it was ready.
    bool Start();
    std::string Url() const { return "opc.tcp://127.0.0.1:" + std::to_string(port_); }
    // The server's certificate, as an operator copies it into a trusted folder.
    std::string CertificatePath() const { return pki_ + "/own/certs/certificate.pem"; }

  private:
    std::string pki_, user_;
    int port_ = 0;
    pid_t pid_ = -1;
    int stdin_ = -1;
};

}  // namespace kestrel::testing
