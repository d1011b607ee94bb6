#pragma once
// CHttpPost: the push client of an HTTP channel. Its own thread takes the channel's ready push
// batches, turns each into a value body and/or an event body and posts them to the URL one at a
// time, in order, retrying a body until the receiver accepts it (2xx).
#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <thread>

#include "kestrel/channels/http/ht_records.h"

namespace kestrel {

class CPushReadyQueue;
class CHTMonitor;

class CHttpPost {
  public:
    static constexpr int kStepMs = 50;
    static constexpr long kTimeoutSec = 5;  // connect and whole transfer, each attempt
    static constexpr int64_t kStatsEverySec = 29;
    static constexpr int kStopChecks = 200;  // of kStepMs each
    static constexpr size_t kMaxResponseText = 64 * 1024;

    CHttpPost(std::string url, CPushReadyQueue& ready, CHTMonitor& monitor);
    ~CHttpPost();  // stops and joins the thread
    CHttpPost(const CHttpPost&) = delete;
    CHttpPost& operator=(const CHttpPost&) = delete;

    void Start();
    // Sets the stop flag; a post in progress is abandoned at once.
    void RequestStop() { stop_.store(true, std::memory_order_release); }
    // Sets the stop flag and waits for the thread, showing "等待服务停止..." every 50 ms.
    void StopAndWait();

    bool running() const { return running_.load(std::memory_order_acquire); }
    uint32_t steps() const { return steps_.load(); }
    uint32_t posts() const { return posts_.load(); }
    uint32_t posts_ok() const { return posts_ok_.load(); }
    // Size of the largest body posted so far.
    size_t largest_body() const { return largest_body_.load(); }

  private:
    struct Body {
        int32_t tries = 0;
        std::string json;
    };
    struct CurlDeleter {
        void operator()(void* curl) const;
    };

    void ThreadMain();
    // One step; true when a body was accepted and more are waiting (no pause before the next).
    bool Step();
    void ShowStatistics();
    bool Initialise();
    void PrepareBodies();
    int32_t Post(Body& body);

    friend struct HttpPostCallbacks;

    const std::string url_;
    CPushReadyQueue& ready_;
    CHTMonitor& monitor_;
    std::unique_ptr<void, CurlDeleter> curl_;
    bool initialised_ = false;
    std::string response_;
    std::deque<std::unique_ptr<PushBatch>> taken_;  // batches taken, bodies not yet prepared
    std::deque<Body> outgoing_;
    std::atomic<bool> running_{false};
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::atomic<uint32_t> steps_{0};
    std::atomic<uint32_t> posts_{0};
    std::atomic<uint32_t> posts_ok_{0};
    std::atomic<size_t> largest_body_{0};
    int64_t stats_sec_ = 0;
};

}  // namespace kestrel
