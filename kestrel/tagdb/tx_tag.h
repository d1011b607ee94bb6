#pragma once
// CTxTag: the transmit tag by which an HTTP, OPC UA or MQTT channel publishes one run tag. Created
// by the channel when it binds its records; creating it sets the tag's binding of that kind to it.
#include <cstdint>
#include <string>

#include "kestrel/tagdb/tag_value.h"

namespace kestrel {

class CDbTag;
class CXObjectPool;
// The HTTP channel's device record (kestrel/channels/http); opaque here.
struct HttpDevice;
// The OPC UA channel's node record (kestrel/channels/opcua); opaque here.
struct UaTagNode;

// Channel kind of an HTTP channel; only such a binding receives value copies.
constexpr int32_t kTxChannelHttp = 2;
constexpr int32_t kTxChannelOpcUa = 3;
// Channel kind of an MQTT channel; its bindings receive value copies the same way.
constexpr int32_t kTxChannelMqtt = 4;

class CTxTag {
  public:
    int32_t channel_kind = 0;
    CXObjectPool* change_pool = nullptr;  // the owning channel's change pool
    HttpDevice* owner_record = nullptr;   // the channel's device record
    // OPC UA: the node serving the tag; written and read by the channel's server thread only.
    UaTagNode* ua_node = nullptr;
    CDbTag* tag = nullptr;
    std::string name;     // copied at binding
    std::string item_id;  // copied at binding
    TagValue last;        // last value to publish
};

}  // namespace kestrel
