#pragma once
// IChannel: what every northbound channel offers, and the data all channels share.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "kestrel/channels/io_write_request.h"

namespace pugi {
class xml_node;
}

namespace kestrel {

class CDb;

// Channel kinds, the "drv" attribute of a "ch" element.
constexpr int32_t kChannelModbus = 1;
constexpr int32_t kChannelHttp = 2;
// cflg bit 0: only enabled channels are bound and started.
constexpr int32_t kChannelEnabled = 0x1;

class IChannel {
public:
    virtual ~IChannel();

    // The nine operations, in slot order.
    virtual void ClearBindings() = 0;
    // Writes the channel's attributes after "drv": "name", "desc", "cflg", "pflg", then its own.
    virtual void SaveXml(pugi::xml_node& element) const = 0;
    virtual void LoadXml(const pugi::xml_node& element) = 0;
    virtual void ShowMonitor() = 0;
    virtual void HideMonitor() = 0;
    virtual void Bind(CDb& db) = 0;
    virtual void Start() = 0;
    virtual void Stop() = 0;
    virtual void Poll() = 0;

    int32_t kind() const { return kind_; }
    bool enabled() const { return (cflg & kChannelEnabled) != 0; }

    // Any thread (OPC link threads): queue a completed request for this channel.
    void PostWriteResponse(std::unique_ptr<IoWriteRequest> request);
    // Moves every queued response into `out` and clears the pending flag.
    void TakeWriteResponses(std::vector<std::unique_ptr<IoWriteRequest>>& out);
    void ClearWriteResponses();
    bool HasWriteResponses() const { return responses_pending_.load(std::memory_order_acquire); }

    std::string name;
    std::string description;
    int32_t cflg = 0;
    int32_t pflg = 0;

protected:
    explicit IChannel(int32_t kind) : kind_(kind) {}
    // The common attributes, shared by every kind's SaveXml/LoadXml.
    void SaveCommonXml(pugi::xml_node& element) const;
    void LoadCommonXml(const pugi::xml_node& element);

private:
    const int32_t kind_;
    std::mutex responses_mu_;
    std::vector<std::unique_ptr<IoWriteRequest>> responses_;
    std::atomic<bool> responses_pending_{false};
};

}  // namespace kestrel
