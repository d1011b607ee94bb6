#pragma once
// CDlgMBChannel: the Modbus TCP server's settings in the edit project. "激活" switches the
// channel on (cflg bit 0); port and local address are in use only while it is ticked.
#include <QDialog>
#include <memory>

class QCheckBox;
class QLineEdit;

namespace kestrel {

class CAccessFields;

struct ChannelSettings;

class CDlgMBChannel : public QDialog {
    Q_OBJECT
  public:
    // `settings` outlives the dialog; OK stores the switch, the port and the address into it.
    explicit CDlgMBChannel(ChannelSettings& settings, QWidget* parent = nullptr);
    ~CDlgMBChannel() override;
    void accept() override;

  private:
    void UpdateEnabling();

    ChannelSettings& settings_;
    std::unique_ptr<CAccessFields> access_;
    QCheckBox* enabled_ = nullptr;
    QLineEdit* port_ = nullptr;
    QLineEdit* address_ = nullptr;
};

}  // namespace kestrel
