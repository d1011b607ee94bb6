/*
 * Opens the settings dialog that matches a channel's kind on the caller's ChannelSettings and
 * reports whether the user confirmed it.
 */
#include "kestrel/ui/dialogs/channel_dialog.h"

#include "kestrel/project/channel_settings.h"
#include "kestrel/ui/dialogs/dlg_ht_channel.h"
#include "kestrel/ui/dialogs/dlg_mb_channel.h"
#include "kestrel/ui/dialogs/dlg_mq_channel.h"
#include "kestrel/ui/dialogs/dlg_ua_channel.h"

namespace kestrel {

// Each dialog is built on the stack and run with exec(), so the call blocks until it closes; a
// kind not listed returns false without showing anything.
bool RunChannelDialog(QWidget* parent, ChannelSettings& settings) {
    if (settings.kind == kChannelModbus) {
        CDlgMBChannel dialog(settings, parent);
        return dialog.exec() == QDialog::Accepted;
    }
    if (settings.kind == kChannelHttp) {
        CDlgHTChannel dialog(settings, parent);
        return dialog.exec() == QDialog::Accepted;
    }
    if (settings.kind == kChannelMqtt) {
        CDlgMQChannel dialog(settings, parent);
        return dialog.exec() == QDialog::Accepted;
    }
    if (settings.kind == kChannelOpcUa) {
        CDlgUAChannel dialog(settings, parent);
        return dialog.exec() == QDialog::Accepted;
    }
    return false;
}

}  // namespace kestrel
