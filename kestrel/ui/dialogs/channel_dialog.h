#pragma once
// The settings dialog of an edit channel, chosen by the channel's kind.
class QWidget;

namespace kestrel {

struct ChannelSettings;

// The dialog of the settings' kind (Modbus, HTTP, MQTT, OPC UA) on `settings`; true on OK. A
// channel of another kind: false.
bool RunChannelDialog(QWidget* parent, ChannelSettings& settings);

}  // namespace kestrel
