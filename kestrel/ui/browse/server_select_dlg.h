#pragma once
// CDlgRSServerSelect: picks the DA or AE server of an OPC source device from the servers the
// node's server browser lists. The list lives in the program-wide COPCServerInfoMgr, so it shows
// what the last refresh found (whatever its category) until "刷新列表" is pressed.
#include <QDialog>
#include <optional>

#include "kestrel/opc/browse/server_discovery.h"

class QCheckBox;
class QLineEdit;
class QPushButton;
class QTreeWidget;

namespace kestrel {

class CWaitWnd;

struct ServerSelectFields {
    std::string node;
    bool diff_user = false;
    std::string account, password;
};

class CDlgRSServerSelect : public QDialog {
    Q_OBJECT
  public:
    // `kind`: kServerKindDa or kServerKindAe. `wait` may be null (no progress window).
    CDlgRSServerSelect(int kind, COPCServerInfoMgr& servers, const ServerSelectFields& initial,
                       CWaitWnd* wait, QWidget* parent = nullptr);

    // After OK: the chosen server and the fields as they stood (trimmed).
    const std::optional<COPCServerInfo>& Selection() const { return selection_; }
    const ServerSelectFields& Fields() const { return fields_; }

    // "刷新列表": empties the list, asks the node off the main thread and fills the list again.
    void Refresh();
    // Takes the server of `row` and closes with OK (double click, or "选择" of the menu).
    void Choose(int row);

    QTreeWidget* List() const { return list_; }
    // "确定": takes the selected server (enabled while one is selected).
    QPushButton* OkButton() const { return ok_; }
    QLineEdit* NodeField() const { return node_; }
    QCheckBox* DiffUserBox() const { return diff_user_; }
    QLineEdit* AccountField() const { return account_; }
    QLineEdit* PasswordField() const { return password_; }

  private:
    void Fill();
    ServerSelectFields ReadFields() const;
    void ShowMenu(const QPoint& at);

    const int kind_;
    COPCServerInfoMgr& servers_;
    CWaitWnd* wait_;
    std::vector<COPCServerInfo> shown_;
    std::optional<COPCServerInfo> selection_;
    ServerSelectFields fields_;
    QLineEdit* node_ = nullptr;
    QCheckBox* diff_user_ = nullptr;
    QLineEdit* account_ = nullptr;
    QLineEdit* password_ = nullptr;
    QTreeWidget* list_ = nullptr;
    QPushButton* ok_ = nullptr;
};

}  // namespace kestrel
