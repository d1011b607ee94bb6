#pragma once
// Peers outside an OPC UA server's address allow-list are closed as their TCP connection is
// accepted, before the stack reads a byte of it: the server's TCP connection manager hands every
// new connection to this filter first. The stack offers no such hook of its own (its sessions do
// not know the peer's address), so the filter stands between the manager and the server's
// callback for the connections the server opens. For the same reason it also names the peer
// whose message the server is handling, so a write's audit record can carry the address.
#include <sys/types.h>

#include <cstdint>
#include <map>
#include <set>
#include <string>

#include "kestrel/net/address_allow_list.h"

struct UA_ServerConfig;
struct UA_ConnectionManager;

namespace kestrel {

class CUaPeerFilter {
  public:
    // Installs itself on the TCP connection manager of `config`'s event loop (an empty list
    // admits everyone). Must outlive the server (it is asked about connections until the server
    // is deleted).
    CUaPeerFilter(UA_ServerConfig* config, AddressAllowList allow, std::string log_name);
    ~CUaPeerFilter();
    CUaPeerFilter(const CUaPeerFilter&) = delete;
    CUaPeerFilter& operator=(const CUaPeerFilter&) = delete;

    bool installed() const { return cm_ != nullptr; }
    // Server thread, inside the stack's handling of a message: "address:port" of the peer that
    // sent it (the address alone when the port is unknown); empty elsewhere.
    std::string current_peer() const { return current_peer_ ? *current_peer_ : std::string(); }

  private:
    friend struct UaPeerFilterCallbacks;

    UA_ConnectionManager* cm_ = nullptr;
    AddressAllowList allow_;
    std::string log_name_;
    CRefusedPeerLog refused_log_;
    using Function = void (*)();   // the stack's function types, kept without its headers
    Function open_ = nullptr;      // the manager's own openConnection
    Function callback_ = nullptr;  // the server's connection callback
    std::set<uintptr_t> refused_;  // closed here; their last callback is not the server's
    std::map<uintptr_t, std::string> peers_;     // open connections by id: "address:port"
    const std::string* current_peer_ = nullptr;  // in peers_, while its message is handled
};

}  // namespace kestrel
