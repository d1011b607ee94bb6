#pragma once
// CDlgRSDevice: the settings of an OPC source device, of either kind: an OPC DA server (node,
// identity, ProgIDs) or an OPC UA server (endpoint, security, login, trusted certificates); the
// fields of the other kind are hidden. Works on a device object that the caller
// owns (a new device, or a copy of the one being edited) and fills it only once every check
// passed; the advanced settings (CDlgRSDeviceAdv) open from here on the same object.
#include <QDialog>
#include <string>
#include <vector>

#include "kestrel/ui/device_dialogs/device_dialogs.h"

class QCheckBox;
class QComboBox;
class QGroupBox;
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
    // Enables "发现端点".
    void SetEndpointDiscovery(EndpointDiscovery discovery);
    void accept() override;

  private:
    DeviceDialogInput Input() const;
    void FollowName();
    void UpdateEnabled();
    void ShowKind();
    void FollowSecurityMode();
    // "发现端点": asks the URL typed for its endpoints and offers them to choose from.
    void DiscoverEndpoints();
    void TakeEndpoint(int index);
    void OpenAdvanced();
    void SelectServer(bool alarms);
    // Creates the new device's directory; false (after telling) when it cannot be.
    bool MakeDirectory(const std::string& path);

    const CRSManager& manager_;
    CRSDevice& device_;
    const CRSDevice* editing_;
    ServerSelect select_;
    EndpointDiscovery discovery_;
    std::vector<UaEndpointChoice> endpoints_;  // the last discovery's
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

    QComboBox* kind_;
    QGroupBox* node_box_;
    QGroupBox* server_box_;
    QGroupBox* ua_box_;
    QLineEdit* ua_endpoint_;
    QPushButton* ua_discover_;
    QComboBox* ua_endpoints_;
    QComboBox* ua_security_mode_;
    QComboBox* ua_security_policy_;
    QCheckBox* ua_user_login_;
    QLineEdit* ua_account_;
    QLineEdit* ua_password_;
    QLineEdit* ua_trusted_folder_;
};

}  // namespace kestrel
