#pragma once
// CDlgMQChannel: the MQTT channel's settings in the edit project: the broker and how to log in
// (the password is kept protected; left empty it stays as it was), the session, topics and
// payloads, the disk buffer, writes from the command topic and Sparkplug B.
#include <QDialog>
#include <memory>

class QCheckBox;
class QComboBox;
class QLineEdit;

namespace kestrel {

class CAccessFields;

struct ChannelSettings;

class CDlgMQChannel : public QDialog {
    Q_OBJECT
  public:
    // `settings` outlives the dialog; OK stores every field into it.
    explicit CDlgMQChannel(ChannelSettings& settings, QWidget* parent = nullptr);
    ~CDlgMQChannel() override;
    void accept() override;

  private:
    void UpdateEnabling();

    ChannelSettings& settings_;
    std::unique_ptr<CAccessFields> access_;
    QCheckBox* enabled_ = nullptr;
    QLineEdit* host_ = nullptr;
    QLineEdit* port_ = nullptr;
    QLineEdit* client_id_ = nullptr;
    QLineEdit* user_ = nullptr;
    QLineEdit* password_ = nullptr;
    QCheckBox* tls_ = nullptr;
    QLineEdit* ca_ = nullptr;
    QLineEdit* cert_ = nullptr;
    QLineEdit* key_ = nullptr;
    QLineEdit* keep_alive_ = nullptr;
    QComboBox* qos_ = nullptr;
    QCheckBox* clean_ = nullptr;
    QLineEdit* expiry_ = nullptr;
    QLineEdit* topic_ = nullptr;
    QLineEdit* interval_ = nullptr;
    QLineEdit* max_message_ = nullptr;
    QLineEdit* buffer_ = nullptr;
    QCheckBox* writes_ = nullptr;
    QLineEdit* prefixes_ = nullptr;
    QCheckBox* events_ = nullptr;
    QCheckBox* sparkplug_ = nullptr;
    QLineEdit* sparkplug_group_ = nullptr;
};

}  // namespace kestrel
