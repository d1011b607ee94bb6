#pragma once
// The settings dialog of an edit channel, chosen by the channel's kind.
class QWidget;

namespace kestrel {

struct ChannelSettings;

// CDlgMBChannel or CDlgHTChannel on `settings`; true on OK. A channel of another kind: false.
bool RunChannelDialog(QWidget* parent, ChannelSettings& settings);

}  // namespace kestrel
