#pragma once
// CUpdateServer: a small update server for the gateway's update client. It answers UDP probes,
// logs clients in against a user list, announces a version and a web address, and serves the
// regular files of one directory as the file set. One thread, poll(): a site runs it to hand out
// its own signed builds, and the tests run the gateway's client against it on 127.0.0.1.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/platform/unique_fd.h"
#include "kestrel/update/at_frame.h"
#include "kestrel/update/at_frame_reader.h"
#include "kestrel/update/at_keys.h"
#include "kestrel/update/at_messages.h"
#include "tools/kestrel-update-server/user_list.h"

namespace kestrel::updsrv {

struct ServerConfig {
    std::string bind = "127.0.0.1";
    uint16_t port = 20081;  // 0: any free port (Port() tells which)
    uint16_t probe_port = 20080;
    ATKeys keys;
    int32_t version = 0;  // announced latest version; 0: none
    std::string web_address;
    std::string files_dir;      // its regular files form the file set
    bool answer_probes = true;  // false plays a server whose probe port is unreachable
};

// Regular files of `dir` (not hidden, names a client would accept), sorted by name, with their
// names in GBK. False when the directory cannot be read or a file not.
bool ReadFileSetDir(const std::string& dir, std::vector<ATFile>& files);

class CUpdateServer {
  public:
    static constexpr int kIdleSeconds = 60;  // a client keeps alive every 10 s
    static constexpr size_t kMaxConnections = 64;

    CUpdateServer(ServerConfig config, CUserList users);
    ~CUpdateServer();
    CUpdateServer(const CUpdateServer&) = delete;
    CUpdateServer& operator=(const CUpdateServer&) = delete;

    // Binds the TCP listener and the UDP probe socket. 0, or -1 (see errno).
    int Open();
    uint16_t Port() const { return port_; }
    uint16_t ProbePort() const { return probe_port_; }

    // Waits at most `timeout_ms` for something to do and serves it.
    void Poll(int timeout_ms);
    // Polls until `stop` is set.
    void Run(const std::atomic<bool>& stop);

    // Where the server's lines go (stderr in the program; none by default).
    void SetLog(std::function<void(const std::string&)> log) { log_ = std::move(log); }

    // What happened so far; read from any thread.
    std::atomic<int> probes{0};  // valid probes received
    std::atomic<int> accepted{0};
    std::atomic<int> logins{0};
    std::atomic<int> refused{0};
    std::atomic<int> keep_alives{0};
    std::atomic<int> downloads{0};
    std::atomic<int> closed{0};

  private:
    struct Connection;
    void AnswerProbes();
    void Accept();
    // False when the connection must close.
    bool ReadFrom(Connection& c);
    bool Flush(Connection& c);
    void Handle(Connection& c, const ATMessage& m);
    void Queue(Connection& c, uint16_t type, uint16_t flags, const std::vector<uint8_t>& payload);
    void Say(const std::string& line);

    ServerConfig config_;
    CUserList users_;
    platform::UniqueFd listener_;
    platform::UniqueFd udp_;
    uint16_t port_ = 0;
    uint16_t probe_port_ = 0;
    std::vector<std::unique_ptr<Connection>> conns_;
    std::function<void(const std::string&)> log_;
};

}  // namespace kestrel::updsrv
