#pragma once
// CDlgRSTag: a tag's name, description, flags and Modbus mapping. Fills `tag` (a new one or the
// edited one itself) only once every check passed.
#include <QDialog>

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;

namespace kestrel {

class CRSGroup;
class IBaseTag;

class CDlgRSTag : public QDialog {
    Q_OBJECT
  public:
    // `editing` is `tag` when it already belongs to `group`, null for a new tag.
    CDlgRSTag(QWidget* parent, const CRSGroup& group, IBaseTag& tag, const IBaseTag* editing);
    void accept() override;

  private:
    // The bit offset / register count field follows the function code and the encoding.
    void UpdateModbusFields();

    const CRSGroup& group_;
    IBaseTag& tag_;
    const IBaseTag* editing_;
    QLineEdit* name_;
    QLineEdit* description_;
    QCheckBox* active_;
    QCheckBox* writable_;
    QComboBox* function_;
    QLineEdit* address_;
    QComboBox* format_;
    QLabel* bit_offset_label_;
    QLineEdit* bit_offset_;
    QLineEdit* unit_;
};

}  // namespace kestrel
