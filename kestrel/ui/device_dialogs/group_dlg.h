#pragma once
// CDlgRSGroup: the settings of an OPC group. Fills `group` (a new one or the edited one itself)
// only once every check passed.
#include <QDialog>

class QCheckBox;
class QComboBox;
class QLineEdit;

namespace kestrel {

class CRSDevice;
class IBaseGroup;

class CDlgRSGroup : public QDialog {
    Q_OBJECT
  public:
    // `editing` is `group` when it already belongs to `device`, null for a new group.
    CDlgRSGroup(QWidget* parent, const CRSDevice& device, IBaseGroup& group,
                const IBaseGroup* editing);
    void accept() override;

  private:
    const CRSDevice& device_;
    IBaseGroup& group_;
    const IBaseGroup* editing_;
    QLineEdit* name_;
    QLineEdit* description_;
    QLineEdit* update_rate_;
    QLineEdit* deadband_;
    QLineEdit* time_bias_;
    QLineEdit* gi_period_;
    QCheckBox* notify_active_;
    QCheckBox* good_only_;
    QComboBox* prefer_sync_;
    QCheckBox* gi_from_device_;
    QCheckBox* gi_auto_;
};

}  // namespace kestrel
