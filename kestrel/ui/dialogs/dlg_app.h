#pragma once
// CDlgApp "系统参数": the bridge port, the port of the remote monitor server, who may write
// through it and the shared key its clients log in with. OK stores what differs from the stored
// settings and marks them changed; the caller writes them and reopens the listener. The key is
// never shown: a new one is typed over the blank field, and a box removes it.
#include <QDialog>
#include <memory>

class QCheckBox;
class QLineEdit;

namespace kestrel {

class CAccessFields;
class CAppSettings;

class CDlgApp : public QDialog {
    Q_OBJECT
  public:
    // `settings` outlives the dialog; it is changed only by OK.
    explicit CDlgApp(CAppSettings& settings, QWidget* parent = nullptr);
    ~CDlgApp() override;

    QLineEdit* PortField() const { return port_; }
    void accept() override;

  private:
    CAppSettings& settings_;
    QLineEdit* port_ = nullptr;
    std::unique_ptr<CAccessFields> access_;
    QLineEdit* key_ = nullptr;
    QCheckBox* clear_key_ = nullptr;
};

}  // namespace kestrel
