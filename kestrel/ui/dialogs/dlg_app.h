#pragma once
// CDlgApp "系统参数": the bridge port, the port of the remote monitor server. OK stores a port
// that differs from the stored one and marks the settings changed; the caller writes them and
// reopens the listener.
#include <QDialog>

class QLineEdit;

namespace kestrel {

class CAppSettings;

class CDlgApp : public QDialog {
    Q_OBJECT
  public:
    // `settings` outlives the dialog; it is changed only by OK.
    explicit CDlgApp(CAppSettings& settings, QWidget* parent = nullptr);

    QLineEdit* PortField() const { return port_; }
    void accept() override;

  private:
    CAppSettings& settings_;
    QLineEdit* port_ = nullptr;
};

}  // namespace kestrel
