/*
 * Starts a real mosquitto broker in a child process and runs a libmosquitto client that records
 * every message it receives. The Broker constructor must run before Start: it picks two different
 * free ports, makes a test CA and a server certificate with openssl, and writes a password file
 * and a configuration with an anonymous plain listener and a password-checked TLS listener. Start
 * forks and execs the broker, then polls both ports. Stop sends SIGTERM and reaps the child, and
 * the destructor calls it too. Subscriber subscribes from its connect callback and appends each
 * message to a mutex-guarded list that Messages copies and WaitFor polls.
 */
#include "kestrel/channels/mqtt/tests/mq_test_support.h"

#include <mosquitto.h>
#include <mqtt_protocol.h>
#include <pwd.h>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "kestrel/testing/free_port.h"

namespace fs = std::filesystem;

namespace kestrel::mqtest {

namespace {

// True only when the shell command exits with status 0. The constructor does not look at the
// result, so a failed openssl or mosquitto_passwd step is only seen later through Start or the
// clients.
bool Run(const std::string& command) {
    return std::system(command.c_str()) == 0;
}

}  // namespace

Broker::Broker(fs::path dir) : dir_(std::move(dir)) {
    fs::create_directories(dir_);
    plain_port_ = testing::FreePort(testing::PortRange::kBelowEphemeral);
    tls_port_ = testing::FreePort(testing::PortRange::kBelowEphemeral);
    // Two independent FreePort calls can return the same port, and both listeners must bind, so
    // the TLS port is picked again until it differs from the plain one.
    while (tls_port_ == plain_port_)
        tls_port_ = testing::FreePort(testing::PortRange::kBelowEphemeral);
    const std::string d = dir_.string();
    std::ofstream(dir_ / "san.ext") << "subjectAltName=IP:127.0.0.1\n";
    const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes ";
    // One shell chain: a self-signed CA, then a server key and CSR, then the CA signs the CSR with
    // the SAN extension. Because the steps are joined with &&, the chain stops at the first
    // failure. Both certificates are valid for two days.
    Run("cd '" + d + "' && openssl req -x509" + ec +
        "-keyout ca.key -out ca.crt -days 2 -subj '/CN=Kestrel test CA' 2>/dev/null && "
        "openssl req" +
        ec +
        "-keyout server.key -out server.csr -subj '/CN=127.0.0.1' "
        "2>/dev/null && openssl x509 -req -in server.csr -CA ca.crt -CAkey ca.key "
        "-CAcreateserial -out server.crt -days 2 -extfile san.ext 2>/dev/null");
    // -c creates the password file anew and -b takes the password from the command line. The
    // password is quoted because it contains a space.
    Run("mosquitto_passwd -b -c '" + d + "/passwd' " + kUser + " '" + kPassword + "'");
    std::ofstream conf(dir_ / "mosquitto.conf");
    // per_listener_settings makes allow_anonymous and password_file apply to each listener
    // separately. persistence stores sessions in the directory, so a Stop followed by a Start
    // keeps the queued messages of persistent subscribers.
    conf << "per_listener_settings true\n"
         << "persistence true\npersistence_location " << d
         << "/\n"
         // The subscribers of the tests are offline while a backlog arrives: keep it all.
         << "max_queued_messages 0\n"
         << "log_dest file " << d << "/broker.log\nlog_type all\n"
         << "listener " << plain_port_ << " 127.0.0.1\nallow_anonymous true\n"
         << "listener " << tls_port_ << " 127.0.0.1\nallow_anonymous false\n"
         << "password_file " << d << "/passwd\ncafile " << d << "/ca.crt\ncertfile " << d
         << "/server.crt\nkeyfile " << d << "/server.key\n";
    conf.close();
    // Started as root the broker runs as "mosquitto": its files must be its own.
    if (::geteuid() == 0) {
        // The test's home is private to root; the broker only needs to pass through it.
        fs::permissions(dir_.parent_path(), fs::perms::others_exec, fs::perm_options::add);
        // Everything is chowned only when a "mosquitto" account exists, and chown results are
        // ignored. The recursive iterator does not yield its root, so the directory itself is
        // chowned separately.
        if (const passwd* pw = ::getpwnam("mosquitto")) {
            for (const auto& entry : fs::recursive_directory_iterator(dir_))
                [[maybe_unused]] int r = ::chown(entry.path().c_str(), pw->pw_uid, pw->pw_gid);
            [[maybe_unused]] int r = ::chown(dir_.c_str(), pw->pw_uid, pw->pw_gid);
        }
    }
}

Broker::~Broker() {
    Stop();
}

bool Broker::Start() {
    // Returns true at once while a child is recorded (pid_ > 0), without checking the ports again.
    if (pid_ > 0) return true;
    const std::string conf = (dir_ / "mosquitto.conf").string();
    pid_ = ::fork();
    // In the child, _exit(127) after a failed exec skips the atexit handlers and stdio flushing
    // that belong to the test process.
    if (pid_ == 0) {
        ::execl("/usr/sbin/mosquitto", "mosquitto", "-c", conf.c_str(), nullptr);
        ::_exit(127);
    }
    // Polls both ports every 20 ms for up to 10 s. On timeout pid_ stays set, so a later Stop
    // still kills and reaps the child.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < end) {
        if (testing::CanConnect(plain_port_) && testing::CanConnect(tls_port_)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

void Broker::Stop() {
    // waitpid blocks until the broker has exited, so its persistence file is written before Stop
    // returns. Resetting pid_ makes repeated Stops harmless and lets Start fork again.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
}

std::string Broker::log() const {
    // Reads the whole broker log. If the file does not exist yet, the result is empty.
    std::ifstream in(dir_ / "broker.log");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

Subscriber::Subscriber(int port, std::string filter, std::string client_id)
    : filter_(std::move(filter)) {
    mosquitto_lib_init();
    // clean_session=false asks the broker for a persistent session. this becomes the userdata that
    // every callback below casts back to Subscriber.
    mosq_ = mosquitto_new(client_id.c_str(), false, this);
    mosquitto_int_option(mosq_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
    // Reconnects every second, with no backoff, after the connection drops.
    mosquitto_reconnect_delay_set(mosq_, 1, 1, false);
    mosquitto_connect_v5_callback_set(
        mosq_, [](mosquitto* m, void* self, int rc, int, const mosquitto_property*) {
            // Subscribes with QoS 1 on every successful connect, so a reconnect after a broker
            // restart subscribes again.
            if (rc != 0) return;
            auto* s = static_cast<Subscriber*>(self);
            mosquitto_subscribe_v5(m, nullptr, s->filter_.c_str(), 1, 0, nullptr);
        });
    mosquitto_subscribe_v5_callback_set(
        mosq_, [](mosquitto*, void* self, int, int, const int*, const mosquitto_property*) {
            auto* s = static_cast<Subscriber*>(self);
            std::lock_guard<std::mutex> lock(s->mu_);
            // Set on any SUBACK, whatever QoS the broker granted.
            s->subscribed_ = true;
        });
    mosquitto_message_v5_callback_set(mosq_, [](mosquitto*, void* self, const mosquitto_message* m,
                                                const mosquitto_property* props) {
        // Runs on libmosquitto's thread. The payload is copied with its length so binary payloads
        // stay intact, and the message is appended only under mu_.
        auto* s = static_cast<Subscriber*>(self);
        Received r;
        r.topic = m->topic;
        r.payload.assign(static_cast<const char*>(m->payload), static_cast<size_t>(m->payloadlen));
        r.retain = m->retain;
        // read_string_pair allocates name and value, which are freed on every pass; freeing null
        // pointers does nothing. A repeated user property name overwrites the earlier value in the
        // map.
        for (const mosquitto_property* p = props; p != nullptr; p = mosquitto_property_next(p)) {
            char* name = nullptr;
            char* value = nullptr;
            if (mosquitto_property_identifier(p) == MQTT_PROP_USER_PROPERTY &&
                mosquitto_property_read_string_pair(p, MQTT_PROP_USER_PROPERTY, &name, &value,
                                                    false)) {
                r.user[name] = value;
            }
            free(name);
            free(value);
        }
        void* data = nullptr;
        uint16_t len = 0;
        if (mosquitto_property_read_binary(props, MQTT_PROP_CORRELATION_DATA, &data, &len, false)) {
            r.correlation.assign(static_cast<const char*>(data), len);
            free(data);
        }
        std::lock_guard<std::mutex> lock(s->mu_);
        s->messages_.push_back(std::move(r));
    });
    mosquitto_property* props = nullptr;
    // A session expiry of one hour makes the broker keep the session and its QoS 1 backlog while
    // the subscriber or the broker is away. The connect result is not checked; callers learn of
    // success through WaitSubscribed.
    mosquitto_property_add_int32(&props, MQTT_PROP_SESSION_EXPIRY_INTERVAL, 3600);
    mosquitto_connect_bind_v5(mosq_, "127.0.0.1", port, 30, nullptr, props);
    mosquitto_property_free_all(&props);
    mosquitto_loop_start(mosq_);
}

Subscriber::~Subscriber() {
    // Disconnects first, then stops the network thread (force=false waits for it to end), and only
    // then destroys the handle, so no callback runs on a freed object.
    mosquitto_disconnect(mosq_);
    mosquitto_loop_stop(mosq_, false);
    mosquitto_destroy(mosq_);
}

bool Subscriber::WaitSubscribed() {
    // 500 polls of 20 ms each give the 10 s limit. The lock is released before each sleep so the
    // callbacks can set the flag.
    for (int i = 0; i < 500; ++i) {
        {
            std::lock_guard<std::mutex> lock(mu_);
            if (subscribed_) return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

std::vector<Received> Subscriber::Messages() const {
    std::lock_guard<std::mutex> lock(mu_);
    // Returns a copy, so callers can iterate while the callback thread keeps appending.
    return messages_;
}

bool Subscriber::WaitFor(const std::function<bool(const std::vector<Received>&)>& ready,
                         int seconds) const {
    // The predicate sees a fresh copy every 20 ms and is checked once more after the deadline, so
    // a condition that becomes true at the very end still counts.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < end) {
        if (ready(Messages())) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return ready(Messages());
}

void Subscriber::Publish(const std::string& topic, const std::string& payload,
                         const std::string& response_topic, const std::string& correlation) {
    mosquitto_property* props = nullptr;
    // An empty response topic or correlation means the property is left out. Messages go out with
    // QoS 1 and are not retained.
    if (!response_topic.empty())
        mosquitto_property_add_string(&props, MQTT_PROP_RESPONSE_TOPIC, response_topic.c_str());
    if (!correlation.empty())
        mosquitto_property_add_binary(&props, MQTT_PROP_CORRELATION_DATA, correlation.data(),
                                      static_cast<uint16_t>(correlation.size()));
    mosquitto_publish_v5(mosq_, nullptr, topic.c_str(), static_cast<int>(payload.size()),
                         payload.data(), 1, false, props);
    mosquitto_property_free_all(&props);
}

// Payloads that are not JSON objects with a "values" array, such as binary Sparkplug payloads, are
// skipped. Each "v" is written back as compact JSON, so the number 42 and the string "42" stay
// distinct.
std::map<std::string, std::vector<std::string>> ValuesByTag(const std::vector<Received>& messages) {
    std::map<std::string, std::vector<std::string>> out;
    for (const Received& m : messages) {
        rapidjson::Document doc;
        doc.Parse(m.payload.data(), m.payload.size());
        if (doc.HasParseError() || !doc.IsObject() || !doc.HasMember("values")) continue;
        for (const auto& v : doc["values"].GetArray()) {
            rapidjson::StringBuffer buf;
            rapidjson::Writer<rapidjson::StringBuffer> w(buf);
            v["v"].Accept(w);
            out[v["tag"].GetString()].push_back(buf.GetString());
        }
    }
    return out;
}

}  // namespace kestrel::mqtest
