#pragma once
// CHTChannel: the HTTP channel (kind 2). Configuration only so far; the server thread and the
// push client are added by the HTTP work.
#include <cstdint>
#include <string>

#include "kestrel/channels/channel.h"

namespace kestrel {

// pflg bits of the HTTP channel.
constexpr int32_t kHttpServerMode = 0x1;
constexpr int32_t kHttpPushMode = 0x2;

class CHTChannel : public IChannel {
public:
    static constexpr int32_t kDefaultPort = 8080;

    CHTChannel() : IChannel(kChannelHttp) {}

    void ClearBindings() override {}
    void SaveXml(pugi::xml_node& element) const override;
    void LoadXml(const pugi::xml_node& element) override;
    void ShowMonitor() override {}
    void HideMonitor() override {}
    void Bind(CDb&) override {}
    void Start() override {}
    void Stop() override {}
    void Poll() override {}

    std::string listen_address;  // empty = all addresses
    int32_t port = kDefaultPort;
    std::string url;  // push target
};

}  // namespace kestrel
