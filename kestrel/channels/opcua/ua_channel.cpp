/*
 * Connects run-model tags to an OPC UA server. Bind gives each run tag a transmit tag and points
 * the tag's opcua field at it. Start creates or reuses the server, points every transmit tag at
 * the server's change pool, applies a plan built from each tag's group and device, and subscribes
 * to events. The state moves once from configured to started to stopped. Stop drops the bindings
 * but leaves the server serving, and Release shuts it down. TakeOver moves a predecessor's server
 * into this channel.
 */
#include "kestrel/channels/opcua/ua_channel.h"

#include "common/format.h"
#include "kestrel/channels/opcua/ua_values.h"
#include "kestrel/core/log.h"
#include "kestrel/tagdb/run_model.h"
#include "kestrel/ua/ua_pki.h"

namespace kestrel {

CUAChannel::CUAChannel() : IChannel(kChannelOpcUa) {}

// Stop unbinds a started channel first, so Release then finds it no longer started and shuts the
// server down. ClearBindings also covers a channel that was bound but never started. A server
// moved away by TakeOver leaves server_ null here, so Release skips it.
CUAChannel::~CUAChannel() {
    Stop();
    Release();
    ClearBindings();
}

void CUAChannel::SaveSettings(ChannelSettings& settings) const {
    IChannel::SaveSettings(settings);
    settings.listen_address = listen_address;
    settings.port = port;
    settings.opcua = opcua;
}

void CUAChannel::LoadSettings(const ChannelSettings& settings) {
    IChannel::LoadSettings(settings);
    listen_address = settings.listen_address;
    port = settings.port;
    opcua = settings.opcua;
}

void CUAChannel::ShowMonitor() {
    shown_ = true;
}
void CUAChannel::HideMonitor() {
    shown_ = false;
}

void CUAChannel::ReadTraffic(const std::function<void(const CTrafficMonitor&)>& read) {
    if (server_) {
        server_->monitor().Read(read);
        return;
    }
    // Without a server the callback still receives a monitor, an empty static one.
    static const CTrafficMonitor kEmpty("OPC UA服务");
    read(kEmpty);
}

std::string CUAChannel::CommText() const {
    if (!server_) return {};
    const UaWriteCounts counts = server_->write_counts();
    return FormatText("Tags=%zu Writes: good=%llu refused=%llu failed=%llu timeout=%llu",
                      server_->node_count(), static_cast<unsigned long long>(counts.good),
                      static_cast<unsigned long long>(counts.refused),
                      static_cast<unsigned long long>(counts.failed),
                      static_cast<unsigned long long>(counts.timed_out));
}

void CUAChannel::ClearBindings() {
    // The back pointer is cleared only if it still points at this channel's transmit tag, so a tag
    // already rebound elsewhere keeps its binding. Clearing must precede tags_.clear(), which
    // destroys the transmit tags.
    for (const auto& tx : tags_) {
        if (tx->tag != nullptr && tx->tag->opcua == tx.get()) tx->tag->opcua = nullptr;
    }
    tags_.clear();
}

void CUAChannel::Bind(CDb& db) {
    ClearBindings();
    // TagAt takes an int32_t index; null slots produce no transmit tag.
    for (size_t i = 0; i < db.TagCount(); ++i) {
        CDbTag* tag = db.TagAt(static_cast<int32_t>(i));
        if (tag == nullptr) continue;
        auto tx = std::make_unique<CTxTag>();
        tx->channel_kind = kTxChannelOpcUa;
        tx->tag = tag;
        tx->name = tag->name;
        tx->item_id = tag->item_id;
        tag->opcua = tx.get();
        tags_.push_back(std::move(tx));
    }
}

UaServerSettings CUAChannel::ServerSettings(const std::string& home) const {
    UaServerSettings s;
    // Copying the channel settings into s makes the equality test in Start cover address, port and
    // the OPC UA options.
    SaveSettings(s.channel);
    // An empty home gives "./pki"; home "/opt/k" gives "/opt/k/pki".
    s.pki_dir = (home.empty() ? std::string(".") : home) + "/pki";
    s.trusted_dir =
        opcua.trusted_folder.empty() ? TrustedCertificateFolder(s.pki_dir) : opcua.trusted_folder;
    return s;
}

std::vector<UaTagPlan> CUAChannel::Plan() const {
    std::vector<UaTagPlan> plan;
    plan.reserve(tags_.size());
    for (const auto& tx : tags_) {
        const CDbTag& tag = *tx->tag;
        const CDbGroup* group = tag.group();
        // Tags without a group or group owner are left out of the address space; the owner is
        // taken to be a device.
        if (group == nullptr || group->owner == nullptr) continue;
        const auto* device = static_cast<const CDbDevice*>(group->owner);
        UaTagPlan entry;
        entry.device = device->name;
        entry.group = group->name;
        entry.tag = tag.name;
        entry.db_tag = tx->tag;
        entry.tx = tx.get();
        // A tag that has no value yet gets its kind from its requested type.
        entry.kind = tag.value.kind != kValueNone ? tag.value.kind
                                                  : ValueKindOfRequestedType(tag.requested_type);
        entry.writable = (tag.flags & kTagWritable) != 0;
        entry.bias_sec = device->time_bias_sec;
        entry.value = tag.value;
        plan.push_back(std::move(entry));
    }
    return plan;
}

void CUAChannel::TakeOver(IChannel& predecessor) {
    auto* old = dynamic_cast<CUAChannel*>(&predecessor);
    // Only another CUAChannel holding a live server is taken over; otherwise Start creates a new
    // server. The predecessor's server_ becomes null, so its Release cannot shut down the server
    // the successor now runs.
    if (old == nullptr || !old->server_) return;
    server_ = std::move(old->server_);
    old->handed_over_ = server_;
}

void CUAChannel::Start(const ChannelContext& context) {
    // Start acts only from the configured state, so a stopped channel is never restarted.
    if (state_ != State::kConfigured) return;
    state_ = State::kStarted;
    const UaServerSettings settings = ServerSettings(context.home_dir);
    // A server taken over with other settings (port, security, users, limits) cannot serve
    // them: its clients reconnect to the new one.
    if (server_ && !(server_->settings() == settings)) {
        server_->Shutdown();
        handed_over_ = std::move(server_);
    }
    if (!server_) {
        // Only a server created here is started; a taken-over one is already running.
        server_ = std::make_shared<CUAServer>(settings);
        server_->Start();
    }
    // The change pool belongs to whichever server was kept or created above.
    for (const auto& tx : tags_) tx->change_pool = &server_->change_pool();
    server_->ApplyModel(Plan());
    event_store_ = context.events;
    if (event_store_ != nullptr) event_store_->Subscribe(this);
}

void CUAChannel::Stop() {
    // Stop acts only on a started channel. Unbind tells the server to drop the bindings while it
    // keeps serving.
    if (state_ != State::kStarted) return;
    state_ = State::kStopped;
    if (event_store_ != nullptr) event_store_->Unsubscribe(this);
    ClearBindings();
    if (server_) server_->Unbind();
}

void CUAChannel::Release() {
    // Release does nothing while started or after the server was handed on; server_ stays set
    // after Shutdown.
    if (state_ == State::kStarted || !server_) return;
    server_->Shutdown();
}

void CUAChannel::OnEventBatch(const EventBatch& batch) {
    // Batches arriving after Stop are dropped.
    if (state_ == State::kStarted && server_) server_->PostEvents(batch);
}

}  // namespace kestrel
