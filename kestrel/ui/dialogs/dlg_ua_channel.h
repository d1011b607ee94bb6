#pragma once
// CDlgUAChannel: the OPC UA server channel's settings in the edit project: where it listens, the
// security it offers (an endpoint without security only when allowed), who may log in (a new
// password is kept only as its hash; a stored hash is never shown), the trusted client
// certificates, the limits per client and the write time limit.
#include <QDialog>
#include <memory>

class QCheckBox;
class QLabel;
class QLineEdit;
class QTableWidget;

namespace kestrel {

class CAccessFields;

struct ChannelSettings;

class CDlgUAChannel : public QDialog {
    Q_OBJECT
  public:
    // `settings` outlives the dialog; OK stores every field into it.
    explicit CDlgUAChannel(ChannelSettings& settings, QWidget* parent = nullptr);
    ~CDlgUAChannel() override;
    void accept() override;

  private:
    void AddUserRow(const QString& name, const QString& stored_hash);
    QLineEdit* PasswordAt(int row) const;

    ChannelSettings& settings_;
    std::unique_ptr<CAccessFields> access_;
    QCheckBox* enabled_ = nullptr;
    QLineEdit* port_ = nullptr;
    QLineEdit* address_ = nullptr;
    QLineEdit* path_ = nullptr;
    QCheckBox* allow_none_ = nullptr;
    QCheckBox* sign_ = nullptr;
    QCheckBox* encrypt_ = nullptr;
    QCheckBox* anonymous_ = nullptr;
    QTableWidget* users_ = nullptr;
    QLineEdit* trusted_ = nullptr;
    QLineEdit* max_sessions_ = nullptr;
    QLineEdit* max_subscriptions_ = nullptr;
    QLineEdit* max_items_ = nullptr;
    QLineEdit* max_queue_ = nullptr;
    QLineEdit* write_timeout_ = nullptr;
    QLabel* problem_ = nullptr;
};

}  // namespace kestrel
