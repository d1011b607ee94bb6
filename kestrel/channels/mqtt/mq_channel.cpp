/*
 * Binds every tag of a run database to an MQTT topic and publishes the tags' changes and event
 * lists to a broker from a thread of the channel's own. Changes and event batches arrive through
 * change_pool_. Each pass of the thread takes them, packs each topic's changes into size-limited
 * messages and appends them to a bounded store (a file, or memory if the file fails) before
 * anything is sent. A mosquitto client is created for each session and destroyed when it ends. The
 * backlog goes out of the store oldest first, at most max_inflight at a time, and a message leaves
 * the store only when the broker acknowledges it. In Sparkplug mode the channel also sends births,
 * a death will and sequence numbers, and writes arriving on the command topic go through IoWrite
 * and are answered when their ticket comes back.
 */
#include "kestrel/channels/mqtt/mq_channel.h"

#include <mosquitto.h>
#include <mqtt_protocol.h>

#include <chrono>
#include <filesystem>
#include <mutex>

#include "common/format.h"
#include "common/platform/secret_store.h"
#include "kestrel/channels/mqtt/mq_sparkplug.h"
#include "kestrel/core/log.h"
#include "kestrel/tagdb/run_model.h"
#include "kestrel/write_route/io_writer.h"

namespace kestrel {

namespace {

constexpr const char* kLogSource = "Mqtt";
// Result given in a command's answer when the command is refused before any write is queued: it
// could not be parsed, or the tag is not writable.
constexpr int32_t kWriteRefused = -1;

// The channel's own waits (publish interval, reconnect, the drop report) follow the steady
// clock, so they hold without the gateway's clock thread.
uint64_t NowMs() {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count());
}

// Wall-clock milliseconds, used only for timestamps inside payloads; NowMs drives the waits.
uint64_t WallMs() {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::system_clock::now().time_since_epoch())
                                     .count());
}

void InitLibrary() {
    // mosquitto_lib_init runs once per process, however many channels are constructed.
    static std::once_flag once;
    std::call_once(once, [] { mosquitto_lib_init(); });
}

// Frees a property list when it goes.
struct Properties {
    // Starts empty and grows with each add call; the destructor frees the list after the connect
    // or publish call that used it has returned.
    mosquitto_property* list = nullptr;
    ~Properties() { mosquitto_property_free_all(&list); }
};

}  // namespace

CMQChannel::CMQChannel() : IChannel(kChannelMqtt) {
    InitLibrary();
}

CMQChannel::~CMQChannel() {
    // Stop joins the thread if it runs, so bindings are cleared only once no pass can still read
    // them.
    Stop();
    ClearBindings();
}

void CMQChannel::SaveSettings(ChannelSettings& settings) const {
    IChannel::SaveSettings(settings);
    settings.port = port;
    settings.mqtt = mqtt;
    // The host lives in its own member and overwrites whatever host the mqtt settings copy
    // carries; LoadSettings reads it back the same way.
    settings.mqtt.host = host;
}

void CMQChannel::LoadSettings(const ChannelSettings& settings) {
    IChannel::LoadSettings(settings);
    port = settings.port;
    mqtt = settings.mqtt;
    host = settings.mqtt.host;
}

void CMQChannel::ShowMonitor() {
    monitor_.Show();
}
void CMQChannel::HideMonitor() {
    monitor_.Hide();
}

std::string CMQChannel::CommText() const {
    return FormatText("%s:%d %s, %llu buffered", host.c_str(), port,
                      connected() ? "connected" : "not connected",
                      static_cast<unsigned long long>(buffered()));
}

std::string CMQChannel::status_topic() const {
    // These topics all sit under kestrel/<client id>/, so they are meaningful only after Bind has
    // set client_id_; with client id gw1 this gives kestrel/gw1/status.
    return "kestrel/" + client_id_ + "/status";
}
std::string CMQChannel::command_topic() const {
    return "kestrel/" + client_id_ + "/cmd";
}
std::string CMQChannel::response_topic() const {
    return "kestrel/" + client_id_ + "/cmd/response";
}
std::string CMQChannel::events_topic() const {
    return "kestrel/" + client_id_ + "/events";
}

std::string CMQChannel::sparkplug_topic(const char* kind, const std::string& device) const {
    // Builds namespace/group/kind/client id, and adds /device when a device is given; the empty
    // device gives the node-level topics used for NBIRTH, NDEATH and NCMD.
    std::string topic =
        std::string(kSpNamespace) + "/" + mqtt.sparkplug_group + "/" + kind + "/" + client_id_;
    if (!device.empty()) topic += "/" + device;
    return topic;
}

void CMQChannel::ClearBindings() {
    // A tag's pointer is cleared only while it still points at this binding, so a tag that another
    // binding has since claimed keeps its pointer.
    for (const auto& b : bindings_) {
        if (b->tx.tag != nullptr && b->tx.tag->mqtt == &b->tx) b->tx.tag->mqtt = nullptr;
    }
    by_tx_.clear();
    bindings_.clear();
}

void CMQChannel::Bind(CDb& db) {
    ClearBindings();
    db_ = &db;
    // With no configured client id, one is derived from the machine id, the parent directory of
    // the project and the channel name.
    client_id_ =
        mqtt.client_id.empty()
            ? DefaultClientId(ReadMachineId(),
                              std::filesystem::path(db.project_dir).parent_path().string(), name)
            : mqtt.client_id;
    // Each non-null tag gets a binding; the binding owns the tx record whose address serves as the
    // tag's key in by_tx_.
    for (size_t i = 0; i < db.TagCount(); ++i) {
        CDbTag* tag = db.TagAt(static_cast<int32_t>(i));
        if (tag == nullptr) continue;
        const CDbGroup* group = tag->group();
        const std::string group_name = group ? group->name : std::string();
        const std::string device_name = group && group->owner ? group->owner->name : std::string();
        auto b = std::make_unique<MqttBinding>();
        b->tx.channel_kind = kTxChannelMqtt;
        b->tx.change_pool = &change_pool_;
        b->tx.tag = tag;
        b->tx.name = tag->name;
        b->tx.item_id = tag->item_id;
        b->full_name = device_name + "." + group_name + "." + tag->name;
        b->device = device_name;
        b->metric = group_name + "/" + tag->name;
        // In Sparkplug mode all tags of one device share its DDATA topic, so their changes are
        // gathered into one list; otherwise the configured template is expanded with client,
        // device, group and tag names.
        b->topic = mqtt.sparkplug
                       ? ExpandTopic(sparkplug_topic("DDATA", device_name), {})
                       : ExpandTopic(mqtt.topic, {client_id_, device_name, group_name, tag->name});
        b->last = tag->value;  // main thread, before the channel thread runs: births start here
        // This copy only remembers a value, so its owner is cleared; in pool items the owner is
        // what TakeChanges looks up in by_tx_.
        b->last.owner = nullptr;
        // Through this pointer OnMessage finds the binding, and with it the old value of a tag it
        // is asked to write.
        tag->mqtt = &b->tx;
        by_tx_.emplace(&b->tx, b.get());
        bindings_.push_back(std::move(b));
    }
}

void CMQChannel::Start(const ChannelContext& context) {
    // Starts only from the configured state, so a second call while started does nothing.
    if (state_ != State::kConfigured) return;
    state_ = State::kStarted;
    // Binds only when nothing is bound yet, so an earlier explicit Bind is kept.
    if (context.db != nullptr && db_ == nullptr) Bind(*context.db);
    event_store_ = mqtt.events ? context.events : nullptr;
    write_prefixes_ = SplitPrefixes(mqtt.write_prefixes);
    // The password is unprotected once per start; when that fails Connect still sends the user
    // name, with no password.
    if (platform::UnprotectSecret(mqtt.password, password_) != platform::kSecretOk) {
        Log(kLogWarning, kLogSource,
            "MQTT channel " + name + ": the stored password cannot be read; connecting without.");
        password_.clear();
    }
    // The default store is <parent of project dir>/mqtt/<client id>.db, which needs client_id_ and
    // therefore comes after Bind.
    if (store_path.empty() && db_ != nullptr) {
        store_path =
            (std::filesystem::path(db_->project_dir).parent_path() / "mqtt" / (client_id_ + ".db"))
                .string();
    }
    // The state is already kStarted here, so batches arriving from now on are not dropped by
    // OnEventBatch.
    if (event_store_ != nullptr) event_store_->Subscribe(this);
    stop_ = false;
    thread_ = std::thread([this] { ThreadMain(); });
}

void CMQChannel::Stop() {
    if (state_ != State::kStarted) return;
    state_ = State::kStopped;
    // Unsubscribing first means no new batch is pushed while the thread makes its final flush.
    if (event_store_ != nullptr) event_store_->Unsubscribe(this);
    // Release pairs with the acquire load in ThreadMain's loop; join then waits for the last flush
    // and the disconnect.
    stop_.store(true, std::memory_order_release);
    if (thread_.joinable()) thread_.join();
    monitor_.Add(kTrafficLink, "服务停止成功.");
    monitor_.Hide();
    ClearBindings();
}

void CMQChannel::OnEventBatch(const EventBatch& batch) {
    // May run on whichever thread delivers the batch; the batch only crosses to the channel thread
    // through change_pool_, which TakeChanges drains.
    if (state_ != State::kStarted || !batch) return;
    PoolItem item;
    item.kind = kPoolEvents;
    item.events = batch;
    change_pool_.Push(std::move(item));
}

// ---- channel thread ----

void CMQChannel::ThreadMain() {
    // The store bound in bytes, from megabytes with at least 1; for example buffer_mb 8 gives 8 <<
    // 20 = 8388608.
    const uint64_t bound = static_cast<uint64_t>(std::max(mqtt.buffer_mb, 1)) << 20;
    std::error_code ec;
    // A failure here is ignored through ec; Open then reports the unusable path.
    std::filesystem::create_directories(std::filesystem::path(store_path).parent_path(), ec);
    if (store_.Open(store_path, bound) != 0) {
        // Without its file the channel still publishes, from a buffer in memory.
        Log(kLogWarning, kLogSource,
            "MQTT buffer " + store_path + " cannot be used (" + store_.error() +
                "); messages are kept in memory only.");
        // The in-memory store keeps the same bound.
        store_.Open(":memory:", bound);
    } else if (store_.count() > 0) {
        const std::string text =
            FormatText("MQTT buffer %s holds %llu messages from an earlier run; they go first.",
                       store_path.c_str(), static_cast<unsigned long long>(store_.count()));
        Log(kLogInfo, kLogSource, text);
        monitor_.AddText(kTrafficLink, text);
    }
    // The counters start from what the store already holds, including messages left by an earlier
    // run.
    buffered_ = store_.count();
    buffered_bytes_ = store_.bytes();
    // Due at once, so the first pass flushes.
    next_flush_ms_ = NowMs();
    while (!stop_.load(std::memory_order_acquire)) Poll();

    // Leaving: what was gathered goes to the buffer, so the next start sends it.
    TakeChanges();
    // Anything that cannot be sent before the client goes stays in the store for the next start.
    Flush();
    if (mosq_ != nullptr) {
        // Only a session that is up gets the farewell message and the disconnect.
        if (session_up_) {
            if (mqtt.sparkplug)
                Publish(sparkplug_topic("NDEATH"), SparkplugNodeDeath(WallMs(), bd_seq_), false,
                        nullptr);
            else
                Publish(status_topic(), "offline", true, nullptr);
            // Acknowledgements that are already on their way still free their messages.
            const uint64_t end = NowMs() + 500;
            // Runs the network loop in 20 ms steps for at most 500 ms while messages are
            // unacknowledged, and stops early on any loop error.
            while (!in_flight_.empty() && NowMs() < end &&
                   mosquitto_loop(mosq_, 20, 1) == MOSQ_ERR_SUCCESS) {
            }
            RemoveAcknowledged();
            mosquitto_disconnect(mosq_);
            // One more loop pass so the DISCONNECT packet actually leaves.
            mosquitto_loop(mosq_, 20, 1);
        }
        mosquitto_destroy(mosq_);
        mosq_ = nullptr;
    }
    session_up_ = false;
    connected_ = false;
    monitor_.Add(kTrafficLink, "服务已停止!");
}

void CMQChannel::Poll() {
    // One pass: take changes, flush on the interval, report drops, connect when due, send the
    // backlog, run the network, then answer finished writes.
    TakeChanges();
    const uint64_t now = NowMs();
    if (now >= next_flush_ms_) {
        Flush();
        // The next deadline counts from now, so a late pass does not cause a burst of catch-up
        // flushes; the interval is at least 1 ms.
        next_flush_ms_ = now + static_cast<uint64_t>(std::max(mqtt.publish_interval_ms, 1));
    }
    ReportDrops(false);
    if (mosq_ == nullptr && now >= next_connect_ms_) Connect();
    if (mosq_ != nullptr) {
        if (session_up_) SendBacklog();
        const int rc = mosquitto_loop(mosq_, kPassMs, 1);
        // A loop error is passed to OnDisconnect only when a callback has not already marked the
        // session lost, so the loss is reported once.
        if (rc != MOSQ_ERR_SUCCESS && !session_lost_) {
            OnDisconnect(rc);
        }
        // This runs before EndSession, so acknowledgements received in this pass free their
        // messages instead of having them marked resent.
        RemoveAcknowledged();
        if (session_lost_) EndSession(nullptr);
    } else {
        // With no client this sleep keeps the pass from spinning.
        std::this_thread::sleep_for(std::chrono::milliseconds(kPassMs));
    }
    DrainWriteResponses();
}

void CMQChannel::TakeChanges() {
    // Losses of the pool are reported before its items are taken.
    ReportPoolLosses(change_pool_, pool_dropped_seen_, kLogSource, monitor_, metrics(),
                     "values and event lists");
    if (!change_pool_.HasItems()) return;
    change_pool_.MoveAll(work_);
    for (size_t i = 0; i < work_.Count(); ++i) {
        PoolItem item = work_.Take(i);
        if (item.kind == kPoolValue) {
            const auto it = by_tx_.find(item.value.owner);
            // A value whose owner is not one of this channel's bindings is skipped.
            if (it == by_tx_.end()) continue;
            MqttBinding& b = *it->second;
            auto [slot, fresh] = gathered_.try_emplace(b.topic);
            // Flush clears each topic's vector but keeps the map entry, so an empty vector means
            // the topic is new again since the last flush; topic_order_ thus names each topic
            // once, in order of first change.
            if (fresh || slot->second.empty()) topic_order_.push_back(b.topic);
            // Kept for Sparkplug births and, with writes on, a write's old value.
            if (mqtt.sparkplug || mqtt.writes) b.last = item.value;
            slot->second.push_back(
                MqttChange{mqtt.sparkplug ? b.metric : b.full_name, std::move(item.value)});
        } else if (item.kind == kPoolEvents && item.events) {
            for (const COPCEventRecord& record : *item.events) {
                MqttMessage m;
                m.topic = events_topic();
                // A record's own JSON is used when present, otherwise one is built from the
                // record.
                m.payload = record.json.empty() ? event_json(record) : record.json;
                gathered_events_.push_back(std::move(m));
            }
        }
    }
}

// Changes of one topic become as few messages as the maximum size allows, in arrival order.
void CMQChannel::Flush() {
    std::vector<MqttMessage> messages;
    // The message limit is at least 256 bytes.
    const size_t limit = static_cast<size_t>(std::max(mqtt.max_message_bytes, 256));
    for (const std::string& topic : topic_order_) {
        std::vector<MqttChange>& changes = gathered_[topic];
        // Sparkplug data made while no session is up waits in the buffer: it is historical.
        const bool historical = !session_up_;
        const uint64_t now = WallMs();
        auto payload = [&](const MqttChange* first, size_t count) {
            return mqtt.sparkplug ? SparkplugData(now, first, count, historical)
                                  : ChangesPayload(client_id_, first, count);
        };
        auto size_of = [&](const MqttChange& c) {
            return mqtt.sparkplug ? SparkplugMetricSize(c) : ChangeSize(c);
        };
        // base is the size of an empty payload; with limit 1000, base 100 and changes of 400 bytes
        // each, two changes fit (900), a third would make 1300, so the third starts the next
        // message.
        const size_t base = payload(nullptr, 0).size();
        size_t first = 0;
        while (first < changes.size()) {
            size_t size = base;
            size_t end = first;
            // At least one change per message, even one larger than the limit.
            while (end < changes.size()) {
                const size_t add = size_of(changes[end]);
                // The end > first test lets the first change of a message in even when it alone
                // exceeds the limit.
                if (end > first && size + add > limit) break;
                size += add;
                ++end;
            }
            MqttMessage m;
            m.topic = topic;
            m.payload = payload(changes.data() + first, end - first);
            // The change count travels with the message so that buffered and dropped changes can
            // be counted.
            m.changes = static_cast<int32_t>(end - first);
            messages.push_back(std::move(m));
            first = end;
        }
        changes.clear();
    }
    topic_order_.clear();
    // Event messages follow the value messages, one per record and never split.
    for (MqttMessage& m : gathered_events_) messages.push_back(std::move(m));
    gathered_events_.clear();
    AppendMessages(messages);
}

void CMQChannel::AppendMessages(std::vector<MqttMessage>& messages) {
    if (messages.empty()) return;
    // Only a successful append adds to the buffered change count; the byte and message counts are
    // read back from the store either way.
    if (store_.Append(messages) != 0) {
        Log(kLogWarning, kLogSource, "MQTT buffer append failed: " + store_.error());
    } else {
        uint64_t changes = 0;
        for (const MqttMessage& m : messages) changes += static_cast<uint64_t>(m.changes);
        buffered_changes_.fetch_add(changes, std::memory_order_relaxed);
    }
    buffered_ = store_.count();
    buffered_bytes_ = store_.bytes();
    // The bound's losses are counted at once; the log says them at most once a minute.
    const uint64_t dropped = store_.dropped_changes();
    if (metrics() != nullptr && dropped > dropped_changes_)
        metrics()->dropped.fetch_add(dropped - dropped_changes_, std::memory_order_relaxed);
    dropped_changes_ = dropped;
    ReportDrops(false);
}

// The bound may drop messages many times a second for as long as the broker is away: one line a
// minute says how many.
void CMQChannel::ReportDrops(bool now) {
    const uint64_t messages = store_.dropped_messages();
    // Nothing has been dropped since the last report.
    if (messages == drops_reported_messages_) return;
    const uint64_t sec = NowMs() / 1000;
    // Unless forced, a report follows the previous one only after kDropReportSec seconds; the
    // first report is never held back.
    if (!now && drops_reported_ && sec - last_drop_report_sec_ < kDropReportSec) return;
    const uint64_t changes = store_.dropped_changes();
    // The counts in the text are those since the last report, followed by the total dropped
    // changes.
    const std::string text = FormatText(
        "MQTT buffer full (%llu bytes): %llu oldest messages (%llu changes) dropped, %llu "
        "changes in all.",
        static_cast<unsigned long long>(store_.max_bytes()),
        static_cast<unsigned long long>(messages - drops_reported_messages_),
        static_cast<unsigned long long>(changes - drops_reported_changes_),
        static_cast<unsigned long long>(changes));
    drops_reported_messages_ = messages;
    drops_reported_changes_ = changes;
    last_drop_report_sec_ = sec;
    drops_reported_ = true;
    Log(kLogWarning, kLogSource, text);
    monitor_.AddText(kTrafficLink, text);
}

void CMQChannel::Connect() {
    // The channel is passed as the user pointer, and the callbacks below cast it back.
    mosq_ = mosquitto_new(client_id_.c_str(), mqtt.clean_session, this);
    if (mosq_ == nullptr) {
        // When the client cannot be created, the next try waits the longest reconnect delay.
        next_connect_ms_ = NowMs() + 1000u * kMaxReconnectSec;
        return;
    }
    session_up_ = false;
    session_lost_ = false;
    // Version 5 is needed for the session expiry, user properties, response topics and correlation
    // data used below.
    mosquitto_int_option(mosq_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
    mosquitto_max_inflight_messages_set(mosq_,
                                        static_cast<unsigned>(std::max(mqtt.max_inflight, 1)));
    if (!mqtt.user.empty())
        mosquitto_username_pw_set(mosq_, mqtt.user.c_str(),
                                  password_.empty() ? nullptr : password_.c_str());
    if (mqtt.tls) {
        const int rc =
            mosquitto_tls_set(mosq_, mqtt.ca_file.empty() ? nullptr : mqtt.ca_file.c_str(), nullptr,
                              mqtt.cert_file.empty() ? nullptr : mqtt.cert_file.c_str(),
                              mqtt.key_file.empty() ? nullptr : mqtt.key_file.c_str(), nullptr);
        if (rc != MOSQ_ERR_SUCCESS) {
            const std::string text =
                "MQTT channel " + name + ": TLS files not usable (" + mosquitto_strerror(rc) + ").";
            // The same refusal is logged once, until its text changes.
            if (text != last_refusal_) Log(kLogWarning, kLogSource, text);
            last_refusal_ = text;
            // EndSession destroys the half-made client and sets the next try with backoff.
            EndSession(nullptr);
            return;
        }
    }
    if (mqtt.sparkplug) {
        // Each session has its own birth/death number: the death certificate names the session.
        ++bd_seq_;
        const std::string death = SparkplugNodeDeath(WallMs(), bd_seq_);
        mosquitto_will_set_v5(mosq_, sparkplug_topic("NDEATH").c_str(),
                              static_cast<int>(death.size()), death.data(), 1, false, nullptr);
    } else {
        const std::string status = status_topic();
        // 7 is the length of "offline"; the will is retained, so the status topic says offline
        // after a drop the client could not announce.
        mosquitto_will_set_v5(mosq_, status.c_str(), 7, "offline", 1, true, nullptr);
    }

    // The callbacks run inside mosquitto_loop on the channel thread, so they share the channel's
    // state without locks.
    mosquitto_connect_v5_callback_set(
        mosq_, [](mosquitto*, void* self, int rc, int, const mosquitto_property*) {
            static_cast<CMQChannel*>(self)->OnConnect(rc);
        });
    mosquitto_disconnect_v5_callback_set(
        mosq_, [](mosquitto*, void* self, int rc, const mosquitto_property*) {
            static_cast<CMQChannel*>(self)->OnDisconnect(rc);
        });
    mosquitto_publish_v5_callback_set(
        mosq_, [](mosquitto*, void* self, int mid, int, const mosquitto_property*) {
            static_cast<CMQChannel*>(self)->OnPublish(mid);
        });
    mosquitto_subscribe_v5_callback_set(
        mosq_, [](mosquitto*, void* self, int, int, const int*, const mosquitto_property*) {
            // Any subscribe acknowledgement marks commands as ready.
            static_cast<CMQChannel*>(self)->commands_ready_ = true;
        });
    mosquitto_message_v5_callback_set(mosq_, [](mosquitto*, void* self, const mosquitto_message* m,
                                                const mosquitto_property* props) {
        static_cast<CMQChannel*>(self)->OnMessage(m->topic, m->payload, m->payloadlen, props);
    });

    Properties props;
    // A session expiry is sent only for a session that is not clean and a positive number of
    // seconds.
    if (!mqtt.clean_session && mqtt.session_expiry_sec > 0)
        mosquitto_property_add_int32(&props.list, MQTT_PROP_SESSION_EXPIRY_INTERVAL,
                                     static_cast<uint32_t>(mqtt.session_expiry_sec));
    // Keep-alive is at least 5 seconds; success here only starts the connection, and the broker's
    // answer arrives in OnConnect during a later loop.
    const int rc = mosquitto_connect_bind_v5(mosq_, host.c_str(), port,
                                             std::max(mqtt.keep_alive_sec, 5), nullptr, props.list);
    if (rc != MOSQ_ERR_SUCCESS) {
        const std::string text = FormatText("MQTT broker %s:%d not reachable: %s", host.c_str(),
                                            port, mosquitto_strerror(rc));
        if (text != last_refusal_) {
            Log(kLogInfo, kLogSource, text);
            monitor_.AddText(kTrafficLink, text);
        }
        last_refusal_ = text;
        EndSession(nullptr);
    }
}

// Drops the client: its own queue of unacknowledged messages goes with it, the buffer still holds
// them and the next session sends them again from there.
void CMQChannel::EndSession(const char* why) {
    if (why != nullptr) {
        Log(kLogInfo, kLogSource, why);
        monitor_.AddText(kTrafficLink, why);
    }
    std::vector<int64_t> resent;
    // Every unacknowledged message is marked resent in the store, so the next session sends it
    // again with the resent property.
    for (const auto& [mid, ref] : in_flight_) resent.push_back(ref.id);
    store_.MarkResent(resent);
    in_flight_.clear();
    if (mosq_ != nullptr) mosquitto_destroy(mosq_);
    mosq_ = nullptr;
    session_up_ = false;
    session_lost_ = false;
    connected_ = false;
    commands_ready_ = false;
    // The delay uses the current backoff, which then doubles up to kMaxReconnectSec: 1, 2, 4 and
    // so on seconds; OnConnect resets it to 1.
    next_connect_ms_ = NowMs() + 1000u * static_cast<unsigned>(reconnect_sec_);
    reconnect_sec_ = std::min(reconnect_sec_ * 2, kMaxReconnectSec);
}

void CMQChannel::OnConnect(int rc) {
    if (rc != 0) {
        const std::string text =
            FormatText("MQTT broker %s:%d refused the connection of %s: %s", host.c_str(), port,
                       client_id_.c_str(), mosquitto_reason_string(rc));
        if (text != last_refusal_) {
            Log(kLogWarning, kLogSource, text);
            monitor_.AddText(kTrafficLink, text);
        }
        last_refusal_ = text;
        // The refused client is torn down by Poll after the loop returns, through EndSession.
        session_lost_ = true;
        return;
    }
    session_up_ = true;
    connected_ = true;
    reconnect_sec_ = 1;
    last_refusal_.clear();
    cursor_ = 0;  // everything still buffered goes again, oldest first
    const std::string text = FormatText(
        "MQTT broker %s:%d connected as %s; %llu buffered messages to send.", host.c_str(), port,
        client_id_.c_str(), static_cast<unsigned long long>(store_.count()));
    Log(kLogInfo, kLogSource, text);
    monitor_.AddText(kTrafficLink, text);
    // Births go out inside the callback, before the next pass sends any buffered DDATA.
    if (mqtt.sparkplug) {
        PublishBirths();
        mosquitto_subscribe_v5(mosq_, nullptr, sparkplug_topic("NCMD").c_str(), 1, 0, nullptr);
    } else {
        Publish(status_topic(), "online", true, nullptr);
    }
    // The command topic is subscribed only when writes are enabled.
    if (mqtt.writes) mosquitto_subscribe_v5(mosq_, nullptr, command_topic().c_str(), 1, 0, nullptr);
}

void CMQChannel::OnDisconnect(int rc) {
    // Only a session that was up logs its loss, so failed attempts are not reported a second time.
    if (session_up_) {
        const std::string text = FormatText("MQTT broker %s:%d connection lost: %s", host.c_str(),
                                            port, mosquitto_strerror(rc));
        Log(kLogInfo, kLogSource, text);
        monitor_.AddText(kTrafficLink, text);
    }
    session_lost_ = true;
    connected_ = false;
}

void CMQChannel::OnPublish(int mid) {
    const auto it = in_flight_.find(mid);
    if (it == in_flight_.end()) return;  // status and answers are not buffered
    // Removal from the store waits until RemoveAcknowledged runs after the loop.
    acked_.push_back(it->second);
    in_flight_.erase(it);
}

void CMQChannel::RemoveAcknowledged() {
    if (acked_.empty()) return;
    // Even when the remove fails, the acknowledged count grows and the list is cleared.
    if (store_.Remove(acked_) != 0)
        Log(kLogWarning, kLogSource, "MQTT buffer remove failed: " + store_.error());
    acknowledged_.fetch_add(acked_.size(), std::memory_order_relaxed);
    acked_.clear();
    buffered_ = store_.count();
    buffered_bytes_ = store_.bytes();
}

void CMQChannel::Publish(const std::string& topic, const std::string& payload, bool retain,
                         const mosquitto_property* props) {
    // Sent at QoS 1 with no message id kept, so the message never enters in_flight_ and is not
    // buffered.
    mosquitto_publish_v5(mosq_, nullptr, topic.c_str(), static_cast<int>(payload.size()),
                         payload.data(), 1, retain, props);
}

uint64_t CMQChannel::NextSeq() {
    // Wraps from 255 to 0.
    seq_ = (seq_ + 1) % 256;
    return seq_;
}

// NBIRTH (seq 0) then one DBIRTH per device with every metric and its newest value.
void CMQChannel::PublishBirths() {
    const uint64_t now = WallMs();
    // NBIRTH takes seq 0, and the DBIRTHs take 1, 2 and on, in the order devices first appear
    // among the bindings.
    seq_ = 0;
    Publish(sparkplug_topic("NBIRTH"), WithSeq(SparkplugNodeBirth(now, bd_seq_), 0), false,
            nullptr);
    std::vector<std::string> devices;
    std::unordered_map<std::string, std::vector<MqttChange>> metrics;
    for (const auto& b : bindings_) {
        auto [it, fresh] = metrics.try_emplace(b->device);
        if (fresh) devices.push_back(b->device);
        // Each metric carries the newest value TakeChanges kept, or the tag's value at Bind time.
        it->second.push_back(MqttChange{b->metric, b->last});
    }
    for (const std::string& device : devices) {
        const auto& list = metrics[device];
        Publish(ExpandTopic(sparkplug_topic("DBIRTH", device), {}),
                WithSeq(SparkplugData(now, list.data(), list.size(), false), NextSeq()), false,
                nullptr);
    }
}

void CMQChannel::SendBacklog() {
    // Sends up to the window less what is in flight; window 10 with 7 in flight reads at most 3
    // messages after cursor_.
    const size_t window = static_cast<size_t>(std::max(mqtt.max_inflight, 1));
    if (in_flight_.size() >= window) return;
    std::vector<MqttMessage> next;
    if (store_.ReadAfter(cursor_, window - in_flight_.size(), next) != 0) return;
    for (const MqttMessage& m : next) {
        Properties props;
        mosquitto_property_add_string_pair(&props.list, MQTT_PROP_USER_PROPERTY, "schema",
                                           kMqttSchemaVersion);
        // A message that an earlier session may have delivered says so: a subscriber that
        // counts exactly can skip the ids it has seen.
        if (m.resent)
            mosquitto_property_add_string_pair(&props.list, MQTT_PROP_USER_PROPERTY, "resent", "1");
        int mid = 0;
        // Sparkplug numbers the messages of a session as they are sent.
        const bool numbered = mqtt.sparkplug && m.topic.rfind(kSpNamespace, 0) == 0;
        const std::string numbered_payload =
            numbered ? WithSeq(m.payload, NextSeq()) : std::string();
        const std::string& payload = numbered ? numbered_payload : m.payload;
        const int rc = mosquitto_publish_v5(mosq_, &mid, m.topic.c_str(),
                                            static_cast<int>(payload.size()), payload.data(),
                                            mqtt.qos, (m.flags & kMqttRetain) != 0, props.list);
        if (rc != MOSQ_ERR_SUCCESS) {
            // Only connection errors end the session; any other error stops this pass, and the
            // same messages are read again on the next one.
            session_lost_ = rc == MOSQ_ERR_NO_CONN || rc == MOSQ_ERR_CONN_LOST;
            break;
        }
        // The message id maps to the store reference, so OnPublish can find which message was
        // acknowledged.
        in_flight_.emplace(mid, RefOf(m));
        // The cursor moves past each sent message, so later passes do not read it again until a
        // new session resets it.
        cursor_ = m.id;
    }
}

void CMQChannel::OnMessage(const char* topic, const void* payload, int length,
                           const mosquitto_property* props) {
    if (topic == nullptr) return;
    // On the NCMD topic only a rebirth request does anything: it republishes the births.
    if (mqtt.sparkplug && sparkplug_topic("NCMD") == topic) {
        if (IsRebirthRequest(payload, static_cast<size_t>(length))) {
            monitor_.AddText(kTrafficRx, "Sparkplug rebirth requested.");
            PublishBirths();
        }
        return;
    }
    // Anything else is handled only when writes are enabled and it came on the command topic.
    if (!mqtt.writes || command_topic() != topic) return;
    PendingWrite pending;
    char* response = nullptr;
    // The response topic and correlation data are copied out of the v5 properties, and the
    // library's copies are freed.
    if (mosquitto_property_read_string(props, MQTT_PROP_RESPONSE_TOPIC, &response, false)) {
        pending.response_topic = response;
        free(response);
    }
    void* correlation = nullptr;
    uint16_t correlation_len = 0;
    if (mosquitto_property_read_binary(props, MQTT_PROP_CORRELATION_DATA, &correlation,
                                       &correlation_len, false)) {
        pending.correlation.assign(static_cast<const char*>(correlation), correlation_len);
        free(correlation);
    }
    // Without a response topic, answers go to the channel's own response topic.
    if (pending.response_topic.empty()) pending.response_topic = response_topic();

    auto answer = [&](int32_t result, const std::string& text) {
        // An answer carries back the caller's correlation data, if any.
        Properties answer_props;
        if (!pending.correlation.empty())
            mosquitto_property_add_binary(&answer_props.list, MQTT_PROP_CORRELATION_DATA,
                                          pending.correlation.data(),
                                          static_cast<uint16_t>(pending.correlation.size()));
        Publish(pending.response_topic, CommandAnswer(pending.tag, result, text), false,
                answer_props.list);
    };
    MqttCommand command;
    std::string error;
    if (ParseCommand({static_cast<const char*>(payload), static_cast<size_t>(length)}, command,
                     error) != 0) {
        monitor_.AddText(kTrafficRx, "MQTT command refused: " + error);
        answer(kWriteRefused, error);
        return;
    }
    pending.tag = command.tag;
    // The command's tag name is looked up with a db. prefix.
    CDbTag* tag = db_ == nullptr ? nullptr : db_->FindTag("db." + command.tag);
    // Only tags whose names start with one of the configured write prefixes, and that exist, can
    // be written.
    if (!NameHasPrefix(command.tag, write_prefixes_) || tag == nullptr) {
        const std::string text = "tag not writable over MQTT: " + command.tag;
        monitor_.AddText(kTrafficRx, "MQTT command refused: " + text);
        Log(kLogInfo, kLogSource, "MQTT command refused: " + text);
        answer(kWriteRefused, text);
        return;
    }
    monitor_.AddText(kTrafficRx, "IO下置: Tag=" + command.tag);
    // The ticket ties the queued request to the pending entry that DrainWriteResponses answers.
    const uint64_t ticket = ++write_ticket_;
    // The old value is the newest this channel took for the tag (none before its first).
    const auto bound = by_tx_.find(tag->mqtt);
    WriteAsk ask{{name, host + ":" + std::to_string(port), client_id_},
                 bound == by_tx_.end() ? Value{} : static_cast<const Value&>(bound->second->last),
                 &access};
    const int32_t result =
        IoWrite(*this, *tag, std::move(command.value), IoWritePath::kMqtt, ticket, std::move(ask));
    // Any result other than queued is answered at once, with its failure text.
    if (result != kIoWriteQueued) {
        answer(result, IoWriteFailureText(result));
        return;
    }
    // Answers are drained later in Poll on this same thread, so the entry is in place before its
    // response is looked up.
    pending_writes_.emplace(ticket, std::move(pending));
}

void CMQChannel::DrainWriteResponses() {
    if (!HasWriteResponses()) return;
    std::vector<std::unique_ptr<IoWriteRequest>> responses;
    TakeWriteResponses(responses);
    for (const auto& response : responses) {
        monitor_.Add(kTrafficRx, ">>> IO Write Responsed. Result=%d Inf:%s", response->result,
                     response->result_text.c_str());
        const auto it = pending_writes_.find(response->ticket);
        // A response whose ticket has no pending entry is only shown in the monitor.
        if (it == pending_writes_.end()) continue;
        // With no session up the answer is not sent, but its entry is still removed.
        if (session_up_) {
            Properties props;
            const PendingWrite& p = it->second;
            if (!p.correlation.empty())
                mosquitto_property_add_binary(&props.list, MQTT_PROP_CORRELATION_DATA,
                                              p.correlation.data(),
                                              static_cast<uint16_t>(p.correlation.size()));
            Publish(p.response_topic, CommandAnswer(p.tag, response->result, response->result_text),
                    false, props.list);
        }
        pending_writes_.erase(it);
    }
}

}  // namespace kestrel
