#pragma once
// CMBChannel: the Modbus TCP server channel (kind 1). Configuration only so far; the register
// map and the server are added by the Modbus work.
#include <cstdint>
#include <string>

#include "kestrel/channels/channel.h"

namespace kestrel {

class CMBChannel : public IChannel {
public:
    static constexpr int32_t kDefaultPort = 502;

    CMBChannel() : IChannel(kChannelModbus) {}

    void ClearBindings() override {}
    void SaveXml(pugi::xml_node& element) const override;
    void LoadXml(const pugi::xml_node& element) override;
    void ShowMonitor() override {}
    void HideMonitor() override {}
    void Bind(CDb&) override {}
    void Start() override {}
    void Stop() override {}
    void Poll() override {}

    int32_t port = kDefaultPort;
    std::string bind_address;  // dotted IPv4; empty or "0.0.0.0" = all addresses
};

}  // namespace kestrel
