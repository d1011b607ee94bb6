#pragma once
// CDlgHTChannel: the HTTP channel's settings in the edit project. Two modes, each a bit of pflg:
// serving "/data", "/event" and "/set" on a port and local address, and pushing changes to a
// URL. The channel is switched on (cflg bit 0) exactly when at least one mode is chosen.
#include <QDialog>
#include <memory>

class QCheckBox;
class QLineEdit;

namespace kestrel {

class CAccessFields;

struct ChannelSettings;

class CDlgHTChannel : public QDialog {
    Q_OBJECT
  public:
    // `settings` outlives the dialog; OK stores the modes, port, address and URL into it.
    explicit CDlgHTChannel(ChannelSettings& settings, QWidget* parent = nullptr);
    ~CDlgHTChannel() override;
    void accept() override;

  private:
    void UpdateEnabling();

    ChannelSettings& settings_;
    std::unique_ptr<CAccessFields> access_;
    QCheckBox* server_ = nullptr;
    QCheckBox* push_ = nullptr;
    QLineEdit* port_ = nullptr;
    QLineEdit* address_ = nullptr;
    QLineEdit* url_ = nullptr;
};

}  // namespace kestrel
