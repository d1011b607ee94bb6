#pragma once
// CDlgHTChannel: the HTTP channel's settings in the edit project. Two modes, each a bit of pflg:
// serving "/data", "/event" and "/set" on a port and local address, and pushing changes to a
// URL. The channel is switched on (cflg bit 0) exactly when at least one mode is chosen.
// The server may use TLS (certificate and key files) and ask for bearer tokens; a new token is
// shown once in the dialog and only its hash is kept.
#include <QDialog>
#include <memory>
#include <vector>

#include "kestrel/project/http_channel_settings.h"

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QListWidget;
class QPushButton;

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
    void ShowTokens();
    void NewToken();
    void RemoveToken();

    ChannelSettings& settings_;
    std::unique_ptr<CAccessFields> access_;
    QCheckBox* server_ = nullptr;
    QCheckBox* push_ = nullptr;
    QLineEdit* port_ = nullptr;
    QLineEdit* address_ = nullptr;
    QLineEdit* url_ = nullptr;
    QLineEdit* cert_ = nullptr;
    QLineEdit* key_ = nullptr;
    QListWidget* token_list_ = nullptr;
    QLineEdit* token_name_ = nullptr;
    QComboBox* token_scope_ = nullptr;
    QPushButton* new_token_ = nullptr;
    QPushButton* remove_token_ = nullptr;
    QLabel* token_note_ = nullptr;
    QLineEdit* token_shown_ = nullptr;    // the new token, this once
    std::vector<HttpTokenEntry> tokens_;  // stored on OK
};

}  // namespace kestrel
