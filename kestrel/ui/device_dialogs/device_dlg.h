#pragma once
// CDlgRSDevice: the settings of an OPC source device. Works on a device object that the caller
// owns (a new device, or a copy of the one being edited) and fills it only once every check
// passed; the advanced settings (CDlgRSDeviceAdv) open from here on the same object.
#include <QDialog>
#include <string>

#include "kestrel/ui/device_dialogs/device_dialogs.h"

class QCheckBox;
class QLineEdit;
class QPushButton;

namespace kestrel {

class CRSDevice;
class CRSManager;
struct DeviceDialogInput;

class CDlgRSDevice : public QDialog {
    Q_OBJECT
  public:
    // `editing` is the model's device that `device` is a copy of, null for a new device.
    CDlgRSDevice(QWidget* parent, const CRSManager& manager, CRSDevice& device,
                 const CRSDevice* editing);

    // Enables the two "在线选择" buttons.
    void SetServerSelect(ServerSelect select);
    void accept() override;

  private:
    DeviceDialogInput Input() const;
    void FollowName();
    void UpdateEnabled();
    void OpenAdvanced();
    void SelectServer(bool alarms);
    // Creates the new device's directory; false (after telling) when it cannot be.
    bool MakeDirectory(const std::string& path);

    const CRSManager& manager_;
    CRSDevice& device_;
    const CRSDevice* editing_;
    ServerSelect select_;
    bool password_edited_ = false;

    QLineEdit* name_;
    QLineEdit* description_;
    QLineEdit* path_;
    QCheckBox* enabled_;
    QCheckBox* trace_log_;
    QLineEdit* node_;
    QCheckBox* diff_user_;
    QLineEdit* account_;
    QLineEdit* password_;
    QLineEdit* domain_;
    QLineEdit* da_progid_;
    QLineEdit* da_clsid_;
    QPushButton* da_select_;
    QLineEdit* ae_progid_;
    QLineEdit* ae_clsid_;
    QPushButton* ae_select_;
    QLineEdit* tz_correction_;
};

}  // namespace kestrel
