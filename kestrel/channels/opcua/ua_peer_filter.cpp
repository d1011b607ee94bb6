/*
 * Puts an address check between the TCP connection manager of an open62541 server's event loop and
 * the server's own connection callback. The constructor finds the manager whose protocol is "tcp",
 * records it in a process-wide registry and replaces its openConnection, so every connection
 * opened through it reports to OnConnection first. OnConnection closes peers the allow-list
 * refuses before the server sees them, remembers "address:port" for admitted ones, and exposes
 * that text while the server's callback runs. The registry is shared under registry_mu; refused_
 * and peers_ are touched only inside OnConnection.
 */
#include "kestrel/channels/opcua/ua_peer_filter.h"

#include <open62541/plugin/eventloop.h>
#include <open62541/server.h>
#include <sys/socket.h>

#include <climits>
#include <map>
#include <mutex>
#include <string_view>

#include "kestrel/core/sys_clock.h"

namespace kestrel {

namespace {

using OpenFn = UA_StatusCode (*)(UA_ConnectionManager*, const UA_KeyValueMap*, void*, void*,
                                 UA_ConnectionManager_connectionCallback);

// The manager's callbacks carry no pointer of ours: the filter is found by its manager.
std::mutex registry_mu;
std::map<UA_ConnectionManager*, CUaPeerFilter*>& Registry() {
    // Built on first use; every caller holds registry_mu while reading or changing it.
    static std::map<UA_ConnectionManager*, CUaPeerFilter*> registry;
    return registry;
}

// Null when no filter is registered for the manager, for example after the filter's destructor
// erased its entry.
CUaPeerFilter* FilterOf(UA_ConnectionManager* cm) {
    std::lock_guard lock(registry_mu);
    auto it = Registry().find(cm);
    return it == Registry().end() ? nullptr : it->second;
}

// Borrows the bytes without copying, so the view is valid only while the UA_String lives.
std::string_view Text(const UA_String& s) {
    return {reinterpret_cast<const char*>(s.data), s.length};
}

// The stack names only the remote address. Its TCP connections are identified by their socket,
// so the port comes from the socket when that socket's peer is indeed `address`.
std::string PeerText(uintptr_t id, const std::string& address) {
    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    auto* socket_address = reinterpret_cast<sockaddr*>(&peer);
    if (id > static_cast<uintptr_t>(INT32_MAX) ||
        ::getpeername(static_cast<int>(id), socket_address, &length) != 0 ||
        PeerAddressText(socket_address) != address)
        return address;
    return PeerEndpointText(socket_address);
}

}  // namespace

struct UaPeerFilterCallbacks {
    static void OnConnection(UA_ConnectionManager* cm, uintptr_t id, void* application,
                             void** context, UA_ConnectionState state, const UA_KeyValueMap* params,
                             UA_ByteString msg) {
        CUaPeerFilter* filter = FilterOf(cm);
        if (filter == nullptr) return;
        auto forward = reinterpret_cast<UA_ConnectionManager_connectionCallback>(filter->callback_);
        // Later callbacks of a refused connection never reach the server; its id is forgotten once
        // it closes, so a reused id is checked afresh.
        if (filter->refused_.count(id) != 0) {
            if (state == UA_CONNECTIONSTATE_CLOSING || state == UA_CONNECTIONSTATE_CLOSED)
                filter->refused_.erase(id);
            return;
        }
        // Only the first callback of an accepted connection names its peer.
        static char kRemoteAddress[] = "remote-address";
        const auto* remote = static_cast<const UA_String*>(UA_KeyValueMap_getScalar(
            params, UA_QUALIFIEDNAME(0, kRemoteAddress), &UA_TYPES[UA_TYPES_STRING]));
        // The check runs for any callback that carries a remote address and is not closing.
        if (remote != nullptr && state != UA_CONNECTIONSTATE_CLOSING) {
            const std::string address(Text(*remote));
            if (!filter->allow_.Admits(address)) {
                filter->refused_log_.Note("OpcUa", filter->log_name_, address,
                                          CSysClock::UptimeMs());
                filter->refused_.insert(id);
                // The closing callback that follows for this id is absorbed by the refused_ branch
                // above.
                cm->closeConnection(cm, id);
                return;
            }
            filter->peers_[id] = PeerText(id, address);
        }
        const auto peer = filter->peers_.find(id);
        // Points into peers_ only while forward runs, so current_peer() is empty outside the
        // server's handling of a message.
        filter->current_peer_ = peer == filter->peers_.end() ? nullptr : &peer->second;
        forward(cm, id, application, context, state, params, msg);
        filter->current_peer_ = nullptr;
        // Erased after forwarding so the server's own closing callback still sees its peer.
        if (state == UA_CONNECTIONSTATE_CLOSING || state == UA_CONNECTIONSTATE_CLOSED)
            filter->peers_.erase(id);
    }

    // Stands in for the manager's openConnection: keeps the server's callback and opens with
    // OnConnection instead; a later open replaces the single stored callback.
    static UA_StatusCode Open(UA_ConnectionManager* cm, const UA_KeyValueMap* params,
                              void* application, void* context,
                              UA_ConnectionManager_connectionCallback callback) {
        CUaPeerFilter* filter = FilterOf(cm);
        if (filter == nullptr) return UA_STATUSCODE_BADINTERNALERROR;
        auto open = reinterpret_cast<OpenFn>(filter->open_);
        filter->callback_ = reinterpret_cast<CUaPeerFilter::Function>(callback);
        return open(cm, params, application, context, &OnConnection);
    }
};

CUaPeerFilter::CUaPeerFilter(UA_ServerConfig* config, AddressAllowList allow, std::string log_name)
    : allow_(std::move(allow)), log_name_(std::move(log_name)) {
    if (config == nullptr || config->eventLoop == nullptr) return;
    // The first event source that is a connection manager with protocol "tcp" is taken; without
    // one nothing is installed and installed() reports false.
    for (UA_EventSource* es = config->eventLoop->eventSources; es != nullptr; es = es->next) {
        if (es->eventSourceType != UA_EVENTSOURCETYPE_CONNECTIONMANAGER) continue;
        auto* cm = reinterpret_cast<UA_ConnectionManager*>(es);
        if (Text(cm->protocol) != "tcp") continue;
        cm_ = cm;
        break;
    }
    if (cm_ == nullptr) return;
    {
        std::lock_guard lock(registry_mu);
        // Registered before openConnection is swapped, so Open can already find the filter.
        Registry()[cm_] = this;
    }
    // The manager's own openConnection is kept for Open to call.
    open_ = reinterpret_cast<Function>(cm_->openConnection);
    cm_->openConnection = &UaPeerFilterCallbacks::Open;
}

// After the server is deleted its manager is gone: only the entry goes.
CUaPeerFilter::~CUaPeerFilter() {
    if (cm_ == nullptr) return;
    std::lock_guard lock(registry_mu);
    Registry().erase(cm_);
}

}  // namespace kestrel
