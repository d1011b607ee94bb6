#pragma once
// CDlgRSDeviceAdv: the advanced settings of an OPC source device (loading delays, the local
// server process, fault detection and handling, adding items one by one). It never refuses:
// numbers out of range are clamped when taken over.
#include <QDialog>

class QCheckBox;
class QComboBox;
class QLineEdit;

namespace kestrel {

class CRSDevice;

class CDlgRSDeviceAdv : public QDialog {
    Q_OBJECT
  public:
    CDlgRSDeviceAdv(QWidget* parent, CRSDevice& device);
    void accept() override;

  private:
    CRSDevice& device_;
    QLineEdit* delay_load_;
    QLineEdit* reload_wait_;
    QCheckBox* wait_process_;
    QLineEdit* process_name_;
    QComboBox* fault_detect_;
    QComboBox* fault_action_;
    QLineEdit* fault_timeout_;
    QCheckBox* add_one_by_one_;
};

}  // namespace kestrel
