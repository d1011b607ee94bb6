#include "kestrel/channels/http/http_post.h"

#include <curl/curl.h>

#include <chrono>
#include <mutex>

#include "kestrel/channels/http/ht_json.h"
#include "kestrel/channels/http/ht_monitor.h"
#include "kestrel/channels/http/ht_push_queue.h"
#include "kestrel/core/sys_clock.h"

namespace kestrel {

namespace {

struct SlistDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using HeaderList = std::unique_ptr<curl_slist, SlistDeleter>;

void GlobalInit() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

struct HttpPostCallbacks {
    // Keeps the answer text, bounded: it is only shown in the monitor.
    static size_t OnWrite(char* data, size_t size, size_t count, void* user) {
        auto* self = static_cast<CHttpPost*>(user);
        const size_t n = size * count;
        const size_t room = CHttpPost::kMaxResponseText - self->response_.size();
        self->response_.append(data, n < room ? n : room);
        return n;
    }
    // A stop request ends the transfer in progress instead of waiting out its time-out.
    static int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
        return static_cast<CHttpPost*>(user)->stop_.load(std::memory_order_acquire) ? 1 : 0;
    }
};

void CHttpPost::CurlDeleter::operator()(void* curl) const {
    curl_easy_cleanup(curl);
}

CHttpPost::CHttpPost(std::string url, CPushReadyQueue& ready, CHTMonitor& monitor)
    : url_(std::move(url)), ready_(ready), monitor_(monitor) {}

CHttpPost::~CHttpPost() {
    RequestStop();
    if (thread_.joinable()) thread_.join();
}

void CHttpPost::Start() {
    GlobalInit();
    stop_ = false;
    running_ = true;
    thread_ = std::thread([this] { ThreadMain(); });
}

void CHttpPost::StopAndWait() {
    RequestStop();
    for (int i = 0; i < kStopChecks && running(); ++i) {
        monitor_.Add(kTrafficTx, "等待服务停止...");
        std::this_thread::sleep_for(std::chrono::milliseconds(kStepMs));
    }
    // The thread holds the channel's batches and monitor; it is joined even when it outlived
    // the wait, since freeing them under it would be worse than a late stop.
    if (thread_.joinable()) thread_.join();
    monitor_.Add(kTrafficTx, "服务停止成功.");
}

void CHttpPost::ThreadMain() {
    while (!stop_.load(std::memory_order_acquire)) {
        ++steps_;
        if (!Step()) std::this_thread::sleep_for(std::chrono::milliseconds(kStepMs));
    }
    curl_.reset();
    initialised_ = false;
    running_.store(false, std::memory_order_release);
    monitor_.Add(kTrafficTx, "服务已停止!");
}

void CHttpPost::ShowStatistics() {
    const int64_t now = CSysClock::WallSec();
    if (stats_sec_ > now) stats_sec_ = now;
    if (now - stats_sec_ >= kStatsEverySec) {
        stats_sec_ = now;
        monitor_.Add(kTrafficRx, "HTTP.Post>>> Run.CT:%u Post:%u Post.OK:%u", steps_.load(),
                     posts_.load(), posts_ok_.load());
    }
}

bool CHttpPost::Initialise() {
    if (url_.empty()) return false;
    curl_.reset(curl_easy_init());
    CURL* curl = curl_.get();
    if (curl == nullptr) return false;
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_URL, url_.c_str());
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &HttpPostCallbacks::OnWrite);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &HttpPostCallbacks::OnProgress);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, this);
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    // Only web URLs, and an "https:" receiver must prove who it is.
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    monitor_.Add(kTrafficTx, "HTTP-Post 初始化成功!");
    initialised_ = true;
    return true;
}

void CHttpPost::PrepareBodies() {
    // Bodies are built one batch at a time, so a backlog is held as batches, not as text.
    if (taken_.empty()) ready_.TakeAll(taken_);
    if (taken_.empty()) return;
    std::unique_ptr<PushBatch> batch = std::move(taken_.front());
    taken_.pop_front();
    if (!batch->values.empty()) outgoing_.push_back(Body{0, ValueBody(batch->values)});
    if (!batch->events.empty()) outgoing_.push_back(Body{0, EventBody(batch->events)});
}

bool CHttpPost::Step() {
    ShowStatistics();
    if (!initialised_) {
        Initialise();
        return false;
    }
    if (outgoing_.empty()) PrepareBodies();
    if (outgoing_.empty()) return false;
    if (Post(outgoing_.front()) != 0) return false;
    outgoing_.pop_front();
    return !outgoing_.empty() || !taken_.empty() || ready_.Ready();
}

int32_t CHttpPost::Post(Body& body) {
    CURL* curl = curl_.get();
    if (curl == nullptr) return -1;
    ++posts_;
    ++body.tries;
    if (curl_easy_setopt(curl, CURLOPT_URL, url_.c_str()) != CURLE_OK) return -2;
    if (curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, kTimeoutSec) != CURLE_OK) return -2;
    if (curl_easy_setopt(curl, CURLOPT_TIMEOUT, kTimeoutSec) != CURLE_OK) return -3;
    HeaderList headers(curl_slist_append(nullptr, "Content-Type:application/json"));
    // An empty Expect header: no "100-continue" round trip before each body. Appending keeps
    // the head of the list, so the owner stays right even when it fails.
    if (headers) curl_slist_append(headers.get(), "Expect:");
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.get());
    response_.clear();
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.json.size()));
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.json.data());
    if (body.json.size() > largest_body_.load()) largest_body_.store(body.json.size());

    const CURLcode rc = curl_easy_perform(curl);
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);
    headers.reset();
    if (rc != CURLE_OK) {
        monitor_.Add(kTrafficTx, "Post Err.%d", static_cast<int>(rc));
        return -4;
    }
    long code = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code);
    if (code >= 200 && code <= 299) {
        ++posts_ok_;
        return 0;
    }
    monitor_.Add(kTrafficTx, "Post Responsed Err %d! Msg:%s", static_cast<int>(code),
                 response_.c_str());
    return -9;
}

}  // namespace kestrel
