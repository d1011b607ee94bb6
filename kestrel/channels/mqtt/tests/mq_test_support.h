#pragma once
// Shared by the MQTT channel tests: a real mosquitto broker on loopback ports (a plain listener
// and a TLS listener with a password file, certificates made for the test with openssl), and a
// subscriber on libmosquitto that keeps every message it receives.
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

struct mosquitto;

namespace kestrel::mqtest {

class Broker {
  public:
    static constexpr const char* kUser = "gateway";
    static constexpr const char* kPassword = "s3cret pass";

    // Makes the files in `dir` (certificates, password file, configuration) and picks ports.
    explicit Broker(std::filesystem::path dir);
    ~Broker();
    Broker(const Broker&) = delete;
    Broker& operator=(const Broker&) = delete;

    // Starts mosquitto and waits until both listeners accept; false when it did not come up.
    bool Start();
    // SIGTERM and wait: the broker saves its sessions and their queued messages.
    void Stop();

    int plain_port() const { return plain_port_; }
    int tls_port() const { return tls_port_; }
    std::string ca_file() const { return (dir_ / "ca.crt").string(); }
    std::string log() const;

  private:
    std::filesystem::path dir_;
    int plain_port_ = 0;
    int tls_port_ = 0;
    int pid_ = -1;
};

struct Received {
    std::string topic;
    std::string payload;
    bool retain = false;
    std::map<std::string, std::string> user;  // user properties
    std::string correlation;
};

// A persistent-session subscriber (QoS 1, MQTT 5) on its own libmosquitto thread; it reconnects
// by itself when the broker comes back.
class Subscriber {
  public:
    Subscriber(int port, std::string filter, std::string client_id = "test-subscriber");
    ~Subscriber();
    Subscriber(const Subscriber&) = delete;
    Subscriber& operator=(const Subscriber&) = delete;

    // True once subscribed (waits up to 10 s).
    bool WaitSubscribed();
    std::vector<Received> Messages() const;
    // Waits up to `seconds` until `ready` holds over the messages.
    bool WaitFor(const std::function<bool(const std::vector<Received>&)>& ready,
                 int seconds = 30) const;
    // Publishes with an optional response topic and correlation data.
    void Publish(const std::string& topic, const std::string& payload,
                 const std::string& response_topic = {}, const std::string& correlation = {});

  private:
    mosquitto* mosq_ = nullptr;
    std::string filter_;
    mutable std::mutex mu_;
    std::vector<Received> messages_;
    bool subscribed_ = false;
};

// The values (as JSON texts) of every data message, per tag in arrival order.
std::map<std::string, std::vector<std::string>> ValuesByTag(const std::vector<Received>& messages);

}  // namespace kestrel::mqtest
