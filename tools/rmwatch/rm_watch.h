#pragma once
// CRMWatch: what rmwatch does with a gateway: log in, read the configuration, register tags by
// pattern, print snapshots, data pages and events, and write a value. Texts arrive in GBK and
// are printed in UTF-8.
#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "kestrel/remote_monitor/rm_messages.h"
#include "kestrel/remote_monitor/rm_peer.h"

namespace kestrel {

// Exit codes of rmwatch.
constexpr int kWatchOk = 0;
constexpr int kWatchUsage = 1;
constexpr int kWatchNoGateway = 2;  // no connection, or the login was refused
constexpr int kWatchFailed = 3;     // a write was refused, failed or not answered

class CRMWatch {
  public:
    static constexpr int kAnswerWaitMs = 10000;

    explicit CRMWatch(std::FILE* out) : out_(out) {}

    // Connects and logs in as a monitor client; `key` names the session (empty: name and pid).
    int Open(const std::string& host, int port, const std::string& key);
    // Reads the configuration; Print it with PrintCatalogue.
    int LoadCatalogue();
    void PrintCatalogue() const;
    // Registers every tag whose full name matches one of the patterns (shell wildcards, any
    // case); `kind` 0 picks double for analog and digital tags, text for character tags.
    // Names that are not in the catalogue are registered as they are. Returns how many.
    size_t Register(const std::vector<std::string>& patterns, int32_t kind);
    // Prints the snapshot, then pages and events for `seconds` (0: until the connection ends).
    int Watch(int seconds);
    // Writes `value` to the registered entry `name` and prints the answer.
    int Write(const std::string& name, const std::string& value, int32_t kind);

  private:
    struct Entry {
        std::string name;  // UTF-8
        int32_t kind = 0;
    };
    bool Request(uint32_t kind, const CFSArchive& payload, RMMessage& answer);
    void PrintValue(const char* what, const RMValue& value) const;
    void PrintMessage(const RMMessage& m);

    std::FILE* out_;
    CRMPeer peer_;
    RMCatalogue catalogue_;
    std::vector<Entry> entries_;  // by server handle
    std::map<int32_t, size_t> by_client_handle_;
};

}  // namespace kestrel
