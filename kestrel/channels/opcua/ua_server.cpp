/*
 * Runs an open62541 OPC UA server on its own thread that serves the gateway's tags as variable
 * nodes under one root object, grouped into device and group folders. Other threads reach it only
 * through queues: ApplyModel and Unbind run as commands and wait until done, value changes arrive
 * in a pool, and event batches and write answers are queued. The server thread drains all of these
 * every kDrainIntervalMs through a repeated stack callback, or directly while the port cannot be
 * bound. Client reads are served from each node's cached DataValue; client writes go to the device
 * through IoWrite and block the server thread until the device answers or the time limit passes.
 */
#include "kestrel/channels/opcua/ua_server.h"

#include <open62541/plugin/accesscontrol_default.h>
#include <open62541/plugin/pki_default.h>
#include <open62541/server_config_default.h>

#include <chrono>
#include <cstring>
#include <future>

#include "common/format.h"
#include "kestrel/channels/opcua/ua_values.h"
#include "kestrel/core/log.h"
#include "kestrel/core/sys_clock.h"
#include "kestrel/events/opc_event_record.h"
#include "kestrel/net/tcp_listener.h"
#include "kestrel/project/secret_hash.h"
#include "kestrel/tagdb/run_model.h"
#include "kestrel/tagdb/tx_tag.h"
#include "kestrel/ua/ua_log.h"
#include "kestrel/ua/ua_pki.h"
#include "kestrel/write_route/io_writer.h"

namespace kestrel {

namespace {

constexpr const char* kLogSource = "OpcUa";
constexpr const char* kApplicationUri = "urn:kestrel:gateway:server";
constexpr const char* kNamespaceUri = "urn:kestrel:tags";
// The root object; a named string, since NodeIds made from it point into its characters.
const std::string kRootId = "Kestrel";
constexpr const char* kPolicyBasic256Sha256 =
    "http://opcfoundation.org/UA/SecurityPolicy#Basic256Sha256";

// Borrows the string's bytes; the result is valid only while s lives unchanged and must never be
// cleared through the stack.
UA_String View(const std::string& s) {
    UA_String out;
    out.length = s.size();
    out.data = reinterpret_cast<UA_Byte*>(const_cast<char*>(s.data()));
    return out;
}

UA_ByteString ByteView(const UaBytes& b) {
    UA_ByteString out;
    out.length = b.size();
    out.data = const_cast<UA_Byte*>(b.data());
    return out;
}

std::string Text(const UA_String& s) {
    return std::string(reinterpret_cast<const char*>(s.data), s.length);
}

}  // namespace

// One served tag: its current value and what a write needs. Owned by the server's node table;
// the node's context points at it.
struct UaTagNode {
    CUAServer* server = nullptr;
    std::string id;
    CDbTag* db_tag = nullptr;  // null while unbound (during an apply)
    // Its ua_node is pointed back at this node by DoApplyModel, which is how ApplyChanges finds
    // the node from a pool item.
    CTxTag* tx = nullptr;
    uint8_t kind = kValueNone;
    bool writable = false;
    bool typed = false;  // DataType says the kind (else BaseDataType until the first value)
    // Passed to FillUaDataValue with every value stored into this node.
    int32_t bias_sec = 0;
    bool seen = false;  // in the plan being applied
    // Owned copy served by ReadTagValue and stored through the stack; cleared by the destructor.
    UA_DataValue value;

    // Initialised so the destructor's clear is valid even when no value was ever filled.
    UaTagNode() { UA_DataValue_init(&value); }
    ~UaTagNode() { UA_DataValue_clear(&value); }
};

namespace {

// Answers every read from the cached value, copying it so the stack owns what it returns; index
// ranges are refused because the served values are scalars.
UA_StatusCode ReadTagValue(UA_Server*, const UA_NodeId*, void*, const UA_NodeId*, void* context,
                           UA_Boolean source_time, const UA_NumericRange* range,
                           UA_DataValue* out) {
    if (range != nullptr) return UA_STATUSCODE_BADINDEXRANGEINVALID;
    const auto* node = static_cast<const UaTagNode*>(context);
    const UA_StatusCode status = UA_DataValue_copy(&node->value, out);
    // A client that did not ask for source timestamps gets none.
    if (!source_time) out->hasSourceTimestamp = false;
    return status;
}

// Called both for client writes and for the server's own UA_Server_writeDataValue; storing() is
// what tells the two apart.
UA_StatusCode WriteTagValue(UA_Server* server, const UA_NodeId* session, void*, const UA_NodeId*,
                            void* context, const UA_NumericRange* range,
                            const UA_DataValue* value) {
    auto* node = static_cast<UaTagNode*>(context);
    // The server's own store of a new value: it is in the node already.
    if (node->server->storing()) return UA_STATUSCODE_GOOD;
    if (range != nullptr) return UA_STATUSCODE_BADINDEXRANGEINVALID;
    // The user name the session was activated with, for the audit record (empty: anonymous).
    static char kUserIdKey[] = "clientUserId";
    std::string user;
    UA_String id;
    if (session != nullptr &&
        UA_Server_getSessionAttribute_scalar(server, session, UA_QUALIFIEDNAME(0, kUserIdKey),
                                             &UA_TYPES[UA_TYPES_STRING], &id) == UA_STATUSCODE_GOOD)
        user.assign(reinterpret_cast<const char*>(id.data), id.length);
    return node->server->WriteTag(*node, *value, user);
}

UA_StatusCode CheckLogin(const UA_String* user, const UA_ByteString* password, size_t,
                         const UA_UsernamePasswordLogin*, void**, void* context) {
    // context is the CUAServer handed to UA_AccessControl_defaultWithLoginCallback in ThreadMain.
    return static_cast<CUAServer*>(context)->Login(*user, *password);
}

}  // namespace

// Counted under the channel's name, as the channel itself counts.
CUAServer::CUAServer(UaServerSettings settings)
    : settings_(std::move(settings)),
      metrics_(Metrics().Channel(settings_.channel.name, "opcua")) {}

CUAServer::~CUAServer() {
    Shutdown();
}

int CUAServer::Start() {
    // A second Start returns 0 without a new thread; failures to listen are reported later by
    // TryStart on the server thread.
    if (started_) return 0;
    started_ = true;
    stop_ = false;
    thread_ = std::thread([this] { ThreadMain(); });
    return 0;
}

void CUAServer::Shutdown() {
    if (!thread_.joinable()) return;
    // stop_ ends the loop in ThreadMain and also the wait in WriteTag, which the notify wakes, so
    // the join cannot hang on a pending write.
    stop_.store(true, std::memory_order_release);
    answer_cv_.notify_all();
    thread_.join();
    monitor_.Add(kTrafficLink, "服务已停止!");
}

UaWriteCounts CUAServer::write_counts() const {
    // Copied under counts_mu_ because WriteTag increments the counts on the server thread.
    std::lock_guard lock(counts_mu_);
    return counts_;
}

// Runs command on the server thread and blocks the caller until it finished; with no thread
// running it returns without running it. Calling it from the server thread itself would wait
// forever, since only that thread drains commands_.
void CUAServer::RunCommand(Command command) {
    if (!thread_.joinable()) return;
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> finished = done->get_future();
    commands_.Put([command = std::move(command), done] {
        command();
        done->set_value();
    });
    finished.wait();
}

void CUAServer::ApplyModel(std::vector<UaTagPlan> plan) {
    // Capturing plan by reference holds because RunCommand returns only after the command ran.
    RunCommand([this, &plan] { DoApplyModel(plan); });
}

void CUAServer::Unbind() {
    RunCommand([this] { DoUnbind(); });
}

void CUAServer::PostEvents(const EventBatch& batch) {
    // Empty batches are not queued.
    if (batch) events_.Put(batch);
}

void CUAServer::DeliverWriteAnswer(std::unique_ptr<IoWriteRequest> request) {
    answers_.Put(std::move(request));
    // Notifying under answer_mu_ means a WriteTag that checked Pending() and is about to wait
    // cannot miss this answer.
    std::lock_guard lock(answer_mu_);
    answer_cv_.notify_all();
}

// ---- server thread ----

bool CUAServer::TryStart() {
    // Startup binds the port; on failure ThreadMain keeps the address space current and retries
    // every kListenRetrySec. An empty listen address is shown as 0.0.0.0.
    const UA_StatusCode status = UA_Server_run_startup(server_);
    const ChannelSettings& ch = settings_.channel;
    const std::string address = ch.listen_address.empty() ? "0.0.0.0" : ch.listen_address;
    if (status != UA_STATUSCODE_GOOD) {
        const std::string text = FormatText("OPC UA server cannot listen on %s:%d (%s).",
                                            address.c_str(), ch.port, UA_StatusCode_name(status));
        Log(kLogWarning, kLogSource, text);
        monitor_.Add(kTrafficLink, "OPC UA服务启动 失败!. Bind=%s:%d", address.c_str(), ch.port);
        return false;
    }
    // Published only after a good startup; ThreadMain sets it back to 0 when it ends.
    listening_port_.store(ch.port, std::memory_order_release);
    Log(kLogInfo, kLogSource,
        FormatText("OPC UA server listens on opc.tcp://%s:%d%s.", address.c_str(), ch.port,
                   ch.opcua.endpoint_path.c_str()));
    monitor_.Add(kTrafficLink, "OPC UA服务启动 成功!. Bind=%s:%d", address.c_str(), ch.port);
    return true;
}

void CUAServer::ThreadMain() {
    const ChannelSettings& ch = settings_.channel;
    const OpcUaChannelSettings& ua = ch.opcua;
    UaApplicationCertificate certificate;
    const int pki = LoadOrCreateApplicationCertificate(settings_.pki_dir, "server", kApplicationUri,
                                                       certificate);
    // Without a certificate the server still starts, but secure stays false below, so no
    // Basic256Sha256 policy, signed endpoints or encrypted passwords are offered.
    if (pki != kUaPkiOk) {
        Log(kLogError, kLogSource,
            FormatText("OPC UA server certificate could not be made in %s (%d).",
                       settings_.pki_dir.c_str(), pki));
    }

    // The stack's lines go into the project log; it would write them to stdout otherwise.
    UA_ServerConfig initial;
    // The config starts zeroed with only the logger set, so UA_ServerConfig_setDefault fills the
    // rest around it.
    std::memset(&initial, 0, sizeof initial);
    initial.logging = NewUaLogger(kLogSource);
    UA_ServerConfig_setDefault(&initial);
    server_ = UA_Server_newWithConfig(&initial);
    UA_ServerConfig* config = UA_Server_getConfig(server_);
    UA_ServerConfig_setBasics_withPort(config, static_cast<UA_UInt16>(ch.port));
    // Installed on the fresh config, before TryStart starts the server and its connection manager
    // opens connections.
    peer_filter_ = std::make_unique<CUaPeerFilter>(config, AdmittedPeers(ch.access, ch.name),
                                                   ServerLogName("OPC UA server", ch.name));
    // An empty list admits everyone, so a missing hook matters only when addresses are listed.
    if (!ch.access.allow.empty() && !peer_filter_->installed())
        Log(kLogError, kLogSource, "OPC UA server: the address allow-list cannot be applied.");
    UA_String_clear(&config->applicationDescription.applicationUri);
    config->applicationDescription.applicationUri = UA_STRING_ALLOC(kApplicationUri);
    UA_LocalizedText_clear(&config->applicationDescription.applicationName);
    config->applicationDescription.applicationName = UA_LOCALIZEDTEXT_ALLOC("en", "Kestrel");
    // The bind address and the endpoint path make the one server URL.
    const std::string url = "opc.tcp://" +
                            (ch.listen_address.empty() ? std::string() : ch.listen_address) + ":" +
                            std::to_string(ch.port) + ua.endpoint_path;
    if (config->serverUrlsSize > 0)
        UA_Array_delete(config->serverUrls, config->serverUrlsSize, &UA_TYPES[UA_TYPES_STRING]);
    config->serverUrls = UA_String_new();
    *config->serverUrls = UA_STRING_ALLOC(url.c_str());
    config->serverUrlsSize = 1;

    // Clients are trusted only when their certificate is in the trusted folder.
    std::vector<UaBytes> trusted = LoadCertificateFolder(settings_.trusted_dir);
    // trust_list only borrows the bytes of trusted, which lives until ThreadMain returns.
    std::vector<UA_ByteString> trust_list;
    for (const UaBytes& b : trusted) trust_list.push_back(ByteView(b));
    // The existing verification of each PKI is cleared before its trust list replaces it, once for
    // secure channels and once for sessions.
    config->secureChannelPKI.clear(&config->secureChannelPKI);
    UA_CertificateVerification_Trustlist(&config->secureChannelPKI, trust_list.data(),
                                         trust_list.size(), nullptr, 0, nullptr, 0);
    config->sessionPKI.clear(&config->sessionPKI);
    UA_CertificateVerification_Trustlist(&config->sessionPKI, trust_list.data(), trust_list.size(),
                                         nullptr, 0, nullptr, 0);

    const UA_ByteString cert = ByteView(certificate.certificate);
    const UA_ByteString key = ByteView(certificate.private_key);
    // The None policy is always there for discovery (GetEndpoints); sessions on it only when
    // the operator allows an endpoint without security.
    UA_ServerConfig_addSecurityPolicyNone(config, &cert);
    const bool secure = pki == kUaPkiOk;
    if (secure) UA_ServerConfig_addSecurityPolicyBasic256Sha256(config, &cert, &key);
    // Each bit of ua.security adds one endpoint; the signing modes need the certificate as well.
    if (ua.security & kUaOfferNone)
        UA_ServerConfig_addEndpoint(config, UA_SECURITY_POLICY_NONE_URI,
                                    UA_MESSAGESECURITYMODE_NONE);
    if (secure && (ua.security & kUaOfferSign))
        UA_ServerConfig_addEndpoint(config, UA_STRING(const_cast<char*>(kPolicyBasic256Sha256)),
                                    UA_MESSAGESECURITYMODE_SIGN);
    if (secure && (ua.security & kUaOfferSignAndEncrypt))
        UA_ServerConfig_addEndpoint(config, UA_STRING(const_cast<char*>(kPolicyBasic256Sha256)),
                                    UA_MESSAGESECURITYMODE_SIGNANDENCRYPT);

    // The stack's basics may bring an endpoint without security: it goes unless allowed.
    if ((ua.security & kUaOfferNone) == 0) {
        // Compacts in place, kept never passing i: modes [None, Sign, SignAndEncrypt] leave Sign
        // at 0 and SignAndEncrypt at 1 with endpointsSize 2, the None entry cleared.
        size_t kept = 0;
        for (size_t i = 0; i < config->endpointsSize; ++i) {
            if (config->endpoints[i].securityMode == UA_MESSAGESECURITYMODE_NONE) {
                UA_EndpointDescription_clear(&config->endpoints[i]);
                continue;
            }
            config->endpoints[kept++] = config->endpoints[i];
        }
        config->endpointsSize = kept;
    }

    // User names are checked against their hashes; a password always travels encrypted.
    std::vector<UA_UsernamePasswordLogin> logins;
    // The logins carry names only, with a null password; CheckLogin sends every attempt to Login,
    // which checks the hashes. The names borrow ua.users.
    for (const UaUserEntry& user : ua.users)
        logins.push_back(UA_UsernamePasswordLogin{View(user.name), UA_STRING_NULL});
    UA_ByteString token_policy = UA_STRING(const_cast<char*>(kPolicyBasic256Sha256));
    // The user-token policy is given only when secure, so passwords are never accepted on a policy
    // without encryption.
    UA_AccessControl_defaultWithLoginCallback(config, ua.anonymous,
                                              secure ? &token_policy : nullptr, logins.size(),
                                              logins.data(), CheckLogin, this);

    // Clamped to 65535 to fit UA_UInt16; subscriptions scale with it, e.g. 10 per session and 100
    // sessions allow 1000.
    config->maxSessions = static_cast<UA_UInt16>(std::min(ua.max_sessions, 65535));
    config->maxSecureChannels = config->maxSessions;
    config->maxSessionTimeout = kMaxSessionTimeoutMs;
    config->maxSubscriptionsPerSession = static_cast<UA_UInt32>(ua.max_subscriptions_per_session);
    config->maxSubscriptions =
        static_cast<UA_UInt32>(ua.max_subscriptions_per_session) * config->maxSessions;
    config->maxMonitoredItemsPerSubscription = static_cast<UA_UInt32>(ua.max_monitored_items);
    // Monitored item queues may be sized from 1 up to max_publish_queue.
    config->queueSizeLimits = UA_UInt32Range{1, static_cast<UA_UInt32>(ua.max_publish_queue)};
    config->maxRetransmissionQueueSize = static_cast<UA_UInt32>(ua.max_publish_queue);
    config->maxPublishReqPerSession = kMaxPublishRequestsPerSession;
    config->lifeTimeCountLimits.max = kMaxLifetimeCount;
    config->publishingIntervalLimits.min = kMinPublishingIntervalMs;
    config->maxEventsPerNode = static_cast<UA_UInt32>(ua.max_publish_queue);

    // ns_ must be set before BuildRoot, since NodeIdOf uses it for every node id.
    ns_ = UA_Server_addNamespace(server_, kNamespaceUri);
    BuildRoot();
    // While the server runs, the stack calls Drain through this callback during
    // UA_Server_run_iterate.
    UA_Server_addRepeatedCallback(server_, OnDrain, this, kDrainIntervalMs, nullptr);

    bool running = TryStart();
    uint64_t last_try = CSysClock::UptimeSec();
    while (!stop_.load(std::memory_order_acquire)) {
        if (running) {
            UA_Server_run_iterate(server_, true);
            continue;
        }
        // Here Drain is called directly, so commands waiting in RunCommand are not stuck behind a
        // taken port.
        Drain();  // the address space follows the model while the port is taken
        std::this_thread::sleep_for(std::chrono::milliseconds(static_cast<int>(kDrainIntervalMs)));
        if (CSysClock::UptimeSec() - last_try >= kListenRetrySec) {
            last_try = CSysClock::UptimeSec();
            running = TryStart();
        }
    }
    // Drain runs after the loop so callers of RunCommand that queued meanwhile are released.
    if (running) UA_Server_run_shutdown(server_);
    Drain();  // commands waiting on the main thread still finish
    nodes_.clear();
    UA_Server_delete(server_);
    server_ = nullptr;
    peer_filter_.reset();  // asked about connections until the server went
    // Reset so readers see a stopped server with no sessions.
    listening_port_ = 0;
    sessions_ = 0;
}

void CUAServer::OnDrain(UA_Server*, void* data) {
    static_cast<CUAServer*>(data)->Drain();
}

void CUAServer::Drain() {
    // Commands run first so a model applied now is in place before the changes that refer to its
    // nodes.
    for (Command& command : commands_.TakeAll()) command();
    ApplyChanges();
    SendEvents();
    CountSessions();
}

void CUAServer::CountSessions() {
    const UA_ServerStatistics stats = UA_Server_getStatistics(server_);
    // Only the net change between two drains is seen: 2 before and 3 now logs one "connected,
    // Clients=3"; a client that came and left in between is not logged.
    const int now = static_cast<int>(stats.ss.currentSessionCount);
    const int before = sessions_.exchange(now, std::memory_order_relaxed);
    if (now == before) return;
    const std::string text = FormatText(
        now > before ? "OPC UA client connected. Clients=%d" : "OPC UA client left. Clients=%d",
        now);
    Log(kLogInfo, kLogSource, text);
    monitor_.AddText(kTrafficLink, text);
}

void CUAServer::ApplyChanges() {
    // Reports losses of the change pool on every drain, even when there is nothing to apply.
    ReportPoolLosses(change_pool_, pool_dropped_seen_, kLogSource, monitor_, metrics_.get(),
                     "values");
    if (!change_pool_.HasItems()) return;
    change_pool_.MoveAll(work_);
    uint64_t applied = 0;
    for (size_t i = 0; i < work_.Count(); ++i) {
        const PoolItem* item = work_.Peek(i);
        // Only value items whose owner tag has a node are applied; anything else in work_ is
        // skipped.
        if (item == nullptr || item->kind != kPoolValue || item->value.owner == nullptr) continue;
        UaTagNode* node = item->value.owner->ua_node;
        if (node == nullptr) continue;
        FillUaDataValue(item->value, node->bias_sec, node->value);
        const UA_NodeId id = NodeIdOf(node->id);
        // An untyped node takes the kind of its first value that has one, and its DataType is
        // written once.
        if (!node->typed && item->value.kind != kValueNone) {
            node->kind = item->value.kind;
            node->typed = true;
            UA_Server_writeDataType(server_, id, UaDataTypeOfKind(node->kind));
        }
        // Storing through the stack tells the items sampled on change (interval 0) at once;
        // items with an interval read the node when their time comes.
        StoreThroughStack(id, node->value);
        ++applied;
    }
    work_.Clear(false);
    changes_applied_.fetch_add(applied, std::memory_order_relaxed);
}

void CUAServer::StoreThroughStack(const UA_NodeId& id, const UA_DataValue& value) {
    // WriteTagValue sees storing_ and accepts the stack's write as already done, so no device
    // write follows.
    storing_ = true;
    UA_Server_writeDataValue(server_, id, value);
    storing_ = false;
}

void CUAServer::SendEvents() {
    if (!events_.Pending()) return;
    const UA_NodeId server_object = UA_NODEID_NUMERIC(0, UA_NS0ID_SERVER);
    // Each record becomes a BaseEventType event; events whose creation fails are skipped.
    for (const EventBatch& batch : events_.TakeAll()) {
        for (const COPCEventRecord& record : *batch) {
            UA_NodeId event;
            if (UA_Server_createEvent(server_, UA_NODEID_NUMERIC(0, UA_NS0ID_BASEEVENTTYPE),
                                      &event) != UA_STATUSCODE_GOOD)
                continue;
            // The device name, or else the unit, is looked up as a folder id; unknown or empty
            // names make the Server object the origin.
            const std::string& device = record.device.empty() ? record.unit : record.device;
            const auto folder = folders_.find(device);
            const bool from_device = !device.empty() && folder != folders_.end();
            const UA_NodeId origin = from_device ? NodeIdOf(device) : server_object;
            // Severity is kept within 1..1000: 0 becomes 1 and 1500 becomes 1000.
            UA_UInt16 severity = static_cast<UA_UInt16>(std::clamp(record.severity, 1, 1000));
            UA_LocalizedText message =
                UA_LOCALIZEDTEXT(const_cast<char*>(""), const_cast<char*>(record.message.c_str()));
            UA_String source = View(record.source);
            // A record without a file_time is stamped with the current time.
            UA_DateTime time = record.time.file_time != 0
                                   ? static_cast<UA_DateTime>(record.time.file_time)
                                   : UA_DateTime_now();
            UA_DateTime received = UA_DateTime_now();
            UA_Server_writeObjectProperty_scalar(server_, event,
                                                 UA_QUALIFIEDNAME(0, const_cast<char*>("Severity")),
                                                 &severity, &UA_TYPES[UA_TYPES_UINT16]);
            UA_Server_writeObjectProperty_scalar(server_, event,
                                                 UA_QUALIFIEDNAME(0, const_cast<char*>("Message")),
                                                 &message, &UA_TYPES[UA_TYPES_LOCALIZEDTEXT]);
            UA_Server_writeObjectProperty_scalar(
                server_, event, UA_QUALIFIEDNAME(0, const_cast<char*>("SourceName")), &source,
                &UA_TYPES[UA_TYPES_STRING]);
            UA_Server_writeObjectProperty_scalar(server_, event,
                                                 UA_QUALIFIEDNAME(0, const_cast<char*>("Time")),
                                                 &time, &UA_TYPES[UA_TYPES_DATETIME]);
            UA_Server_writeObjectProperty_scalar(
                server_, event, UA_QUALIFIEDNAME(0, const_cast<char*>("ReceiveTime")), &received,
                &UA_TYPES[UA_TYPES_DATETIME]);
            UA_Server_writeObjectProperty_scalar(
                server_, event, UA_QUALIFIEDNAME(0, const_cast<char*>("SourceNode")), &origin,
                &UA_TYPES[UA_TYPES_NODEID]);
            UA_Server_triggerEvent(server_, event, origin, nullptr, true);
        }
    }
}

// ---- address space ----

UA_NodeId CUAServer::NodeIdOf(const std::string& id) const {
    // The NodeId borrows the characters of id, which must outlive every use of the NodeId.
    return UA_NODEID_STRING(ns_, const_cast<char*>(id.c_str()));
}

UA_NodeId CUAServer::EnsureFolder(const std::string& id, const std::string& name,
                                  const UA_NodeId& parent, bool notifier) {
    const UA_NodeId node = NodeIdOf(id);
    // Every call marks the folder present for DoApplyModel's sweep; only a new id creates a node,
    // so an existing folder keeps its first display name.
    auto [it, fresh] = folders_.try_emplace(id, true);
    it->second = true;
    if (!fresh) return node;
    UA_ObjectAttributes attr = UA_ObjectAttributes_default;
    attr.displayName = UA_LOCALIZEDTEXT(const_cast<char*>(""), const_cast<char*>(name.c_str()));
    // Notifier folders are BaseObjectType objects that clients can subscribe to for events; the
    // others are plain FolderType folders.
    if (notifier) attr.eventNotifier = UA_EVENTNOTIFIER_SUBSCRIBE_TO_EVENT;
    UA_Server_addObjectNode(
        server_, node, parent, UA_NODEID_NUMERIC(0, UA_NS0ID_ORGANIZES),
        UA_QUALIFIEDNAME(ns_, const_cast<char*>(name.c_str())),
        UA_NODEID_NUMERIC(0, notifier ? UA_NS0ID_BASEOBJECTTYPE : UA_NS0ID_FOLDERTYPE), attr,
        nullptr, nullptr);
    return node;
}

void CUAServer::BuildRoot() {
    const UA_NodeId root =
        EnsureFolder(kRootId, kRootId, UA_NODEID_NUMERIC(0, UA_NS0ID_OBJECTSFOLDER), true);
    // Events of every device also reach clients that watch the Server object.
    UA_Server_addReference(server_, UA_NODEID_NUMERIC(0, UA_NS0ID_SERVER),
                           UA_NODEID_NUMERIC(0, UA_NS0ID_HASNOTIFIER),
                           UA_EXPANDEDNODEID_STRING(ns_, const_cast<char*>(kRootId.c_str())), true);
    (void)root;
}

void CUAServer::AddTagNode(UaTagPlan& plan, const UA_NodeId& parent, const std::string& id) {
    // The node's context is the UaTagNode itself; it sits on the heap, so the pointer stays valid
    // after the unique_ptr moves into nodes_.
    auto node = std::make_unique<UaTagNode>();
    node->server = this;
    node->id = id;
    UA_VariableAttributes attr = UA_VariableAttributes_default;
    attr.displayName = UA_LOCALIZEDTEXT(const_cast<char*>(""), const_cast<char*>(plan.tag.c_str()));
    attr.dataType = UaDataTypeOfKind(plan.kind);
    attr.valueRank = UA_VALUERANK_SCALAR;
    attr.accessLevel = UA_ACCESSLEVELMASK_READ | (plan.writable ? UA_ACCESSLEVELMASK_WRITE : 0);
    attr.userAccessLevel = attr.accessLevel;
    UA_DataSource source{ReadTagValue, WriteTagValue};
    // The stack writes its type's default into a typed node that reads empty as it adds it; that
    // write is the stack's own, not a client's, so it is taken like a stored value.
    storing_ = true;
    const UA_StatusCode status = UA_Server_addDataSourceVariableNode(
        server_, NodeIdOf(id), parent, UA_NODEID_NUMERIC(0, UA_NS0ID_HASCOMPONENT),
        UA_QUALIFIEDNAME(ns_, const_cast<char*>(plan.tag.c_str())),
        UA_NODEID_NUMERIC(0, UA_NS0ID_BASEDATAVARIABLETYPE), attr, source, node.get(), nullptr);
    storing_ = false;
    // On failure the UaTagNode is discarded and never enters nodes_, so DoApplyModel skips that
    // plan entry.
    if (status != UA_STATUSCODE_GOOD) {
        monitor_.Add(kTrafficLink, "OPC UA节点添加失败: %s (%s)", id.c_str(),
                     UA_StatusCode_name(status));
        return;
    }
    node->kind = plan.kind;
    // A plan without a kind leaves the node untyped until ApplyChanges sees its first value.
    node->typed = plan.kind != kValueNone;
    node->writable = plan.writable;
    nodes_.emplace(id, std::move(node));
}

void CUAServer::DoApplyModel(std::vector<UaTagPlan>& plan) {
    // Mark and sweep: every folder and node starts unmarked, the root always stays, and whatever
    // the plan does not mark is deleted below.
    for (auto& [id, present] : folders_) present = false;
    folders_[kRootId] = true;
    for (auto& [id, node] : nodes_) node->seen = false;
    const UA_NodeId root = NodeIdOf(kRootId);
    for (UaTagPlan& entry : plan) {
        // Device "Pump1", group "Main" and tag "Speed" make the folders "Pump1" and "Pump1.Main"
        // and the node "Pump1.Main.Speed".
        const std::string group_id = entry.device + "." + entry.group;
        const std::string id = group_id + "." + entry.tag;
        const UA_NodeId device = EnsureFolder(entry.device, entry.device, root, true);
        const UA_NodeId group = EnsureFolder(group_id, entry.group, device, false);
        auto it = nodes_.find(id);
        if (it == nodes_.end()) {
            AddTagNode(entry, group, id);
            it = nodes_.find(id);
            if (it == nodes_.end()) continue;
        } else if (it->second->seen) {
            continue;  // two tags of one name: the first serves it
        }
        UaTagNode& node = *it->second;
        // The access level is rewritten only when writability changed.
        if (node.writable != entry.writable) {
            const UA_Byte level =
                UA_ACCESSLEVELMASK_READ | (entry.writable ? UA_ACCESSLEVELMASK_WRITE : 0);
            UA_Server_writeAccessLevel(server_, NodeIdOf(id), level);
            node.writable = entry.writable;
        }
        // A plan kind of kValueNone keeps the node's current DataType.
        if (entry.kind != kValueNone && entry.kind != node.kind) {
            UA_Server_writeDataType(server_, NodeIdOf(id), UaDataTypeOfKind(entry.kind));
            node.kind = entry.kind;
            node.typed = true;
        }
        node.seen = true;
        node.db_tag = entry.db_tag;
        node.tx = entry.tx;
        node.bias_sec = entry.bias_sec;
        // The back-pointer lets ApplyChanges reach this node from a changed value's owner.
        if (entry.tx != nullptr) entry.tx->ua_node = &node;
        FillUaDataValue(entry.value, entry.bias_sec, node.value);
    }
    // Tags that went: their nodes go, and clients' items on them report Bad_NodeIdUnknown.
    for (auto it = nodes_.begin(); it != nodes_.end();) {
        if (it->second->seen) {
            ++it;
            continue;
        }
        // Items sampled on change are told only by a store: they hear the status first.
        UaTagNode& gone = *it->second;
        UA_DataValue_clear(&gone.value);
        gone.value.hasStatus = true;
        gone.value.status = UA_STATUSCODE_BADNODEIDUNKNOWN;
        StoreThroughStack(NodeIdOf(it->first), gone.value);
        UA_Server_deleteNode(server_, NodeIdOf(it->first), true);
        it = nodes_.erase(it);
    }
    // Reverse key order visits a group such as "Pump1.Main" before its device "Pump1".
    for (auto it = folders_.rbegin(); it != folders_.rend();) {
        if (it->second) {
            ++it;
            continue;
        }
        UA_Server_deleteNode(server_, NodeIdOf(it->first), true);
        // The forward iterator erase returns points just after the erased folder; as a reverse
        // iterator it continues with the next folder in reverse order.
        it = decltype(it)(folders_.erase(std::next(it).base()));
    }
    node_count_.store(nodes_.size(), std::memory_order_relaxed);
    monitor_.Add(kTrafficLink, "OPC UA地址空间: %zu个标签.", nodes_.size());
}

void CUAServer::DoUnbind() {
    // Queued changes are dropped and nodes detached, so client writes get BadResourceUnavailable
    // until the next apply binds them again.
    change_pool_.Clear();
    for (auto& [id, node] : nodes_) {
        node->db_tag = nullptr;
        node->tx = nullptr;
    }
}

// ---- writes and log-ins (server thread, inside the stack's callbacks) ----

UA_StatusCode CUAServer::WriteTag(UaTagNode& node, const UA_DataValue& in,
                                  const std::string& user) {
    // WriteTag converts the client's value, queues it through IoWrite under a fresh ticket and
    // then waits on the server thread for the device's answer; every return path increments
    // exactly one counter.
    const auto count = [this](uint64_t UaWriteCounts::*field) {
        std::lock_guard lock(counts_mu_);
        ++(counts_.*field);
    };
    if (node.db_tag == nullptr) {
        count(&UaWriteCounts::refused);
        return UA_STATUSCODE_BADRESOURCEUNAVAILABLE;
    }
    Value value;
    // A write without a value is refused as a type mismatch.
    const UA_StatusCode converted =
        in.hasValue ? WriteValueFromUa(in.value, node.kind, value) : UA_STATUSCODE_BADTYPEMISMATCH;
    if (converted != UA_STATUSCODE_GOOD) {
        count(&UaWriteCounts::refused);
        monitor_.Add(kTrafficRx, "IO下置: Tag=%s 拒绝 (%s)", node.id.c_str(),
                     UA_StatusCode_name(converted));
        return converted;
    }
    monitor_.Add(kTrafficRx, "IO下置: Tag=%s", node.id.c_str());
    // Each write gets its own ticket, which the device's answer carries back.
    const uint64_t ticket = ++ticket_;
    // The stack does not tell a session's address; the filter knows whose message this is.
    WriteAsk ask{
        {settings_.channel.name, peer_filter_ ? peer_filter_->current_peer() : std::string(), user},
        Value{},
        &settings_.channel.access};
    // The audit record gets the old value only when the node holds one.
    if (node.value.hasValue) WriteValueFromUa(node.value.value, node.kind, ask.old_value);
    // IoWrite's codes map to status codes: access refusals to BadUserAccessDenied, forbidden to
    // BadNotWritable, anything else not queued to BadNotConnected.
    const int32_t queued =
        IoWrite(*this, *node.db_tag, std::move(value), IoWritePath::kOpcUa, ticket, std::move(ask));
    if (IsAccessRefusal(queued)) {
        count(&UaWriteCounts::refused);
        return UA_STATUSCODE_BADUSERACCESSDENIED;
    }
    if (queued == kIoWriteForbidden) {
        count(&UaWriteCounts::refused);
        return UA_STATUSCODE_BADNOTWRITABLE;
    }
    if (queued != kIoWriteQueued) {
        count(&UaWriteCounts::failed);
        return UA_STATUSCODE_BADNOTCONNECTED;
    }
    // The answer of the device: the client's Write is Good only once the device completed it.
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::milliseconds(settings_.channel.opcua.write_timeout_ms);
    // The wait ends at write_timeout_ms (3000 ms means three seconds after queuing) or when stop_
    // is set; both are reported as BadTimeout.
    while (!stop_.load(std::memory_order_acquire)) {
        for (auto& answer : answers_.TakeAll()) {
            monitor_.Add(kTrafficRx, ">>> IO Write Responsed. Result=%d Inf:%s", answer->result,
                         answer->result_text.c_str());
            if (answer->ticket != ticket) continue;  // an answer that came after its time limit
            if (answer->result == 0) {
                count(&UaWriteCounts::good);
                return UA_STATUSCODE_GOOD;
            }
            count(&UaWriteCounts::failed);
            return UA_STATUSCODE_BADDEVICEFAILURE;
        }
        std::unique_lock lock(answer_mu_);
        // True means an answer arrived or stop_ was set, so the loop looks again; false means the
        // deadline passed.
        if (answer_cv_.wait_until(lock, deadline, [this] {
                return answers_.Pending() || stop_.load(std::memory_order_acquire);
            }))
            continue;
        break;
    }
    count(&UaWriteCounts::timed_out);
    monitor_.Add(kTrafficRx, "IO下置: Tag=%s 超时", node.id.c_str());
    return UA_STATUSCODE_BADTIMEOUT;
}

UA_StatusCode CUAServer::Login(const UA_String& user, const UA_ByteString& password) {
    const std::string name = Text(user);
    // The first entry with a matching name decides; a wrong password ends the search, and unknown
    // names are refused the same way.
    for (const UaUserEntry& entry : settings_.channel.opcua.users) {
        if (entry.name != name) continue;
        if (VerifySecret(Text(password), entry.password_hash)) return UA_STATUSCODE_GOOD;
        break;
    }
    Log(kLogWarning, kLogSource,
        FormatText("OPC UA log-in refused for user \"%s\".", name.c_str()));
    monitor_.Add(kTrafficLink, "OPC UA登录失败: %s", name.c_str());
    return UA_STATUSCODE_BADUSERACCESSDENIED;
}

}  // namespace kestrel
