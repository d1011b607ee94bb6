#pragma once
// IChannel: what every northbound channel offers, and the data all channels share.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/mailbox.h"
#include "kestrel/channels/traffic_record.h"
#include "kestrel/core/metrics.h"
#include "kestrel/project/channel_settings.h"
#include "kestrel/write_route/io_write_request.h"

namespace kestrel {

class CDb;
class CEventStore;
class IMainLoop;

// What a channel is given when it starts; everything outlives the started channel.
struct ChannelContext {
    CDb* db = nullptr;
    CEventStore* events = nullptr;  // event lists for channels that republish them
    IMainLoop* loop = nullptr;      // the main thread's loop, for sockets served there
    std::string home_dir = {};      // the home, for what a channel keeps there (certificates)
};

class IChannel : public IWriteAnswerSink {
  public:
    ~IChannel() override;

    // The operations every kind has, in slot order. Save/Load carry the settings of the
    // project list's "ch" element; its XML form lives with the project files.
    virtual void ClearBindings() = 0;
    virtual void SaveSettings(ChannelSettings& settings) const;
    virtual void LoadSettings(const ChannelSettings& settings);
    virtual void ShowMonitor() = 0;
    virtual void HideMonitor() = 0;
    virtual void Bind(CDb& db) = 0;
    virtual void Start(const ChannelContext& context) = 0;
    virtual void Stop() = 0;
    // One pass of the channel's own work, on the thread that serves it.
    virtual void Poll() = 0;
    // Main thread, every 50 ms tick: work that must run there (a main-thread server polls).
    virtual void Tick() {}
    // At an apply, before Start, when a retired channel of the same kind is there: a channel
    // whose server should outlive the apply (its clients keep their sessions) takes it over.
    virtual void TakeOver(IChannel& /*predecessor*/) {}
    // A retired channel whose server nobody took over lets it go now.
    virtual void Release() {}
    // The channel's traffic monitor as its window reads it; null for a kind without one.
    virtual IChannelTraffic* traffic() { return nullptr; }
    // Main thread, once a second: the sizes of what waits inside the channel, into its metrics.
    virtual void PublishGauges(ChannelMetrics& /*metrics*/) {}

    // Before Start: the counters kept by the channel's name (they survive an apply), also
    // those its writes are counted in.
    void AttachMetrics();
    // Null before AttachMetrics.
    ChannelMetrics* metrics() const { return metrics_.get(); }

    int32_t kind() const { return kind_; }
    bool enabled() const { return (cflg & kChannelEnabled) != 0; }

    // Any thread (OPC link threads): queue a completed request for this channel.
    void PostWriteResponse(std::unique_ptr<IoWriteRequest> request);
    void DeliverWriteAnswer(std::unique_ptr<IoWriteRequest> request) override {
        PostWriteResponse(std::move(request));
    }
    // Moves every queued response into `out` and clears the pending flag.
    void TakeWriteResponses(std::vector<std::unique_ptr<IoWriteRequest>>& out);
    void ClearWriteResponses();
    bool HasWriteResponses() const { return responses_.Pending(); }

    std::string name;
    std::string description;
    int32_t cflg = 0;
    int32_t pflg = 0;
    ChannelAccess access;  // who may write, from which addresses

  protected:
    explicit IChannel(int32_t kind) : kind_(kind) {}
    // After a response was queued, on the delivering thread: a channel whose own thread waits
    // between passes wakes it here, so a waiting requester is answered at once.
    virtual void OnWriteResponse() {}

  private:
    const int32_t kind_;
    std::shared_ptr<ChannelMetrics> metrics_;
    Mailbox<std::unique_ptr<IoWriteRequest>> responses_;
};

}  // namespace kestrel
