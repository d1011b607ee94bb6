#pragma once
// Shared by the HTTP channel tests: a run database with two devices, a device link that records
// writes for the test to answer, a libcurl client and a local receiver for the push client.
#include <arpa/inet.h>
#include <curl/curl.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <rapidjson/document.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kestrel/channels/channel.h"
#include "kestrel/events/opc_event_record.h"
#include "kestrel/tagdb/run_model.h"
#include "kestrel/write_route/io_write_request.h"

namespace kestrel::httest {

// Keeps every queued write until the test answers it through the request's answer sink.
class RecordingLink : public IDeviceLink, public IWriteQueue {
  public:
    void SignalStop() override {}
    bool WaitStopped(int) override { return true; }
    IWriteQueue* write_queue() override { return this; }
    void QueueWrite(std::unique_ptr<IoWriteRequest> request) override {
        std::lock_guard<std::mutex> lock(mu_);
        writes_.push_back(std::move(request));
        cv_.notify_all();
    }
    // The oldest write not yet taken, waiting up to 10 s; null when none came.
    std::unique_ptr<IoWriteRequest> TakeWrite() {
        std::unique_lock<std::mutex> lock(mu_);
        if (!cv_.wait_for(lock, std::chrono::seconds(10), [this] { return !writes_.empty(); }))
            return nullptr;
        auto w = std::move(writes_.front());
        writes_.pop_front();
        return w;
    }
    size_t Pending() {
        std::lock_guard<std::mutex> lock(mu_);
        return writes_.size();
    }
    // Completes a write as the link thread would.
    static void Answer(std::unique_ptr<IoWriteRequest> request, int32_t result, std::string text) {
        request->result = result;
        request->result_text = std::move(text);
        DeliverWriteAnswer(std::move(request));
    }

  private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<std::unique_ptr<IoWriteRequest>> writes_;
};

// Device "os1" (running link) with tags t1, T2, s3 and the read-only ro; device "os2" (link
// stopped) with tag x.
struct HttpDb {
    CDb db{"/nonexistent"};
    CDbDevice* os1 = nullptr;
    CDbDevice* os2 = nullptr;
    RecordingLink* link = nullptr;

    HttpDb() {
        os1 = AddDevice("os1");
        os2 = AddDevice("os2");
        auto l = std::make_unique<RecordingLink>();
        link = l.get();
        os1->AttachLink(std::move(l));
        Add(os1, "t1", "Plant.T1");
        Add(os1, "T2", "Plant.T2");
        Add(os1, "s3", "Plant.S3");
        Add(os1, "ro", "Plant.RO")->flags = kTagActive;
        Add(os2, "x", "Other.X");
        db.BuildIndex();
    }
    CDbDevice* AddDevice(const std::string& name) {
        auto d = std::make_unique<CDbDevice>();
        d->name = name;
        CDbDevice* device = db.AddDevice(std::move(d));
        device->AddGroup(device->NewGroup())->name = "g";
        return device;
    }
    CDbTag* Add(CDbDevice* device, const std::string& name, const std::string& item) {
        IBaseGroup* group = device->groups.front().get();
        auto* tag = static_cast<CDbTag*>(group->AddTag(group->NewTag()));
        tag->name = name;
        tag->item_id = item;
        return tag;
    }
    CDbTag* Tag(const std::string& full) const { return db.FindTag(full); }
};

struct Reply {
    long status = 0;  // 0 when no HTTP answer came (see `code`)
    std::string type;
    std::string body;
    std::string challenge;  // the "WWW-Authenticate" header
    CURLcode code = CURLE_OK;
};

inline size_t AppendTo(char* data, size_t size, size_t n, void* out) {
    static_cast<std::string*>(out)->append(data, size * n);
    return size * n;
}

inline size_t KeepChallenge(char* data, size_t size, size_t n, void* out) {
    static const std::string kName = "www-authenticate:";
    std::string line(data, size * n);
    if (line.size() > kName.size() && strncasecmp(line.c_str(), kName.c_str(), kName.size()) == 0) {
        line.erase(0, kName.size());
        line.erase(0, line.find_first_not_of(' '));
        line.erase(line.find_last_not_of("\r\n") + 1);
        *static_cast<std::string*>(out) = line;
    }
    return size * n;
}

struct FetchOptions {
    const std::string* post = nullptr;  // POST this body; GET when null
    std::string bearer;                 // "Authorization: Bearer <token>" when not empty
    std::string ca_file;                // the only CA trusted for https
    std::string source;                 // the local address to connect from (127.x.y.z)
};

// One request with libcurl.
inline Reply FetchWith(const std::string& url, const FetchOptions& options) {
    Reply reply;
    CURL* curl = curl_easy_init();
    if (curl == nullptr) return reply;
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 30L);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &AppendTo);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply.body);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &KeepChallenge);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &reply.challenge);
    if (options.post != nullptr) {
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(options.post->size()));
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, options.post->data());
    }
    curl_slist* headers = nullptr;
    if (!options.bearer.empty()) {
        headers = curl_slist_append(headers, ("Authorization: Bearer " + options.bearer).c_str());
        curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    }
    if (!options.source.empty()) curl_easy_setopt(curl, CURLOPT_INTERFACE, options.source.c_str());
    if (!options.ca_file.empty()) {
        curl_easy_setopt(curl, CURLOPT_CAINFO, options.ca_file.c_str());
        curl_easy_setopt(curl, CURLOPT_CAPATH, nullptr);
    }
    reply.code = curl_easy_perform(curl);
    if (reply.code == CURLE_OK) {
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
        const char* type = nullptr;
        curl_easy_getinfo(curl, CURLINFO_CONTENT_TYPE, &type);
        if (type != nullptr) reply.type = type;
    }
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    return reply;
}

// GET, or POST when `post` is given.
inline Reply Fetch(const std::string& url, const std::string* post = nullptr) {
    return FetchWith(url, FetchOptions{post, {}, {}, {}});
}

// A local HTTP receiver for the push client: keeps every body and answers each with the next
// scripted status (204 once the script is used up).
class Receiver {
  public:
    explicit Receiver(std::vector<unsigned> script = {}) : script_(script.begin(), script.end()) {
        daemon_ = MHD_start_daemon(MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_EPOLL, 0, nullptr,
                                   nullptr, &Receiver::OnAccess, this, MHD_OPTION_NOTIFY_COMPLETED,
                                   &Receiver::OnDone, nullptr, MHD_OPTION_END);
        if (daemon_ != nullptr)
            port_ = MHD_get_daemon_info(daemon_, MHD_DAEMON_INFO_BIND_PORT)->port;
    }
    ~Receiver() {
        if (daemon_ != nullptr) MHD_stop_daemon(daemon_);
    }
    std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/push"; }
    // Waits up to 10 s for at least n bodies; returns what arrived.
    std::vector<std::string> WaitBodies(size_t n) {
        std::unique_lock<std::mutex> lock(mu_);
        cv_.wait_for(lock, std::chrono::seconds(10), [&] { return bodies_.size() >= n; });
        return bodies_;
    }
    std::vector<std::string> headers;  // Content-Type and Expect of the first post

  private:
    static MHD_Result OnAccess(void* cls, MHD_Connection* c, const char*, const char*, const char*,
                               const char* data, size_t* size, void** state) {
        auto* self = static_cast<Receiver*>(cls);
        if (*state == nullptr) {
            *state = new std::string;
            return MHD_YES;
        }
        auto* body = static_cast<std::string*>(*state);
        if (*size != 0) {
            body->append(data, *size);
            *size = 0;
            return MHD_YES;
        }
        unsigned status = 204;
        {
            std::lock_guard<std::mutex> lock(self->mu_);
            if (self->headers.empty()) {
                const char* type = MHD_lookup_connection_value(c, MHD_HEADER_KIND, "Content-Type");
                const char* expect = MHD_lookup_connection_value(c, MHD_HEADER_KIND, "Expect");
                self->headers = {type ? type : "(none)", expect ? expect : "(none)"};
            }
            self->bodies_.push_back(*body);
            if (!self->script_.empty()) {
                status = self->script_.front();
                self->script_.pop_front();
            }
            self->cv_.notify_all();
        }
        static const char kRefused[] = "busy";
        MHD_Response* r =
            MHD_create_response_from_buffer(status == 204 ? 0 : sizeof kRefused - 1,
                                            const_cast<char*>(kRefused), MHD_RESPMEM_PERSISTENT);
        const MHD_Result q = MHD_queue_response(c, status, r);
        MHD_destroy_response(r);
        return q;
    }
    static void OnDone(void*, MHD_Connection*, void** state, MHD_RequestTerminationCode) {
        delete static_cast<std::string*>(*state);
        *state = nullptr;
    }

    MHD_Daemon* daemon_ = nullptr;
    int port_ = 0;
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<unsigned> script_;
    std::vector<std::string> bodies_;
};

// The value of a tag of device "Plant" in a "/data" answer; NaN while it has none.
inline double PlantValue(const std::string& body, const char* tag) {
    rapidjson::Document doc;
    doc.Parse(body.c_str());
    if (!doc.IsObject() || !doc.HasMember("data")) return NAN;
    for (const auto& device : doc["data"]["devices"].GetArray())
        for (const auto& rt : device["rts"].GetArray())
            if (std::string(rt["name"].GetString()) == tag && rt.HasMember("val") &&
                rt["val"].IsNumber())
                return rt["val"].GetDouble();
    return NAN;
}

// A "/set" body writing `value` (a text) to tag `tag` of device "Plant", answered when done.
inline std::string SetBody(const char* tag, const char* value) {
    return std::string(R"({"sync":1,"sync_to":10,"cmds":[{"uuid":"u","device":"Plant","tag":")") +
           tag + R"(","val":")" + value + R"(","vt":2}]})";
}

// Polls `done` every 5 ms for up to 10 s.
template <typename F>
bool WaitFor(F&& done) {
    for (int i = 0; i < 2000; ++i) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return done();
}

// A blocking TCP connection from `source` (any 127.x.y.z address, so a test can play another
// host) to 127.0.0.1:port; -1 on failure.
inline int RawConnect(int port, const char* source = "127.0.0.1") {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    inet_pton(AF_INET, source, &from.sin_addr);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
        connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        if (fd >= 0) close(fd);
        return -1;
    }
    return fd;
}

inline bool SendText(int fd, const std::string& text) {
    return send(fd, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
}

// What arrived on a socket without waiting; `closed` is set when the peer ended the connection.
inline std::string ReadNow(int fd, bool& closed) {
    std::string out;
    char buf[4096];
    for (;;) {
        const ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n > 0) {
            out.append(buf, static_cast<size_t>(n));
            continue;
        }
        closed = n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
        return out;
    }
}

inline COPCEventRecord EventWithCookie(uint32_t cookie) {
    COPCEventRecord r;
    r.unit = "os1";
    r.cookie = cookie;
    r.message = "alarm " + std::to_string(cookie);
    return r;
}

}  // namespace kestrel::httest
