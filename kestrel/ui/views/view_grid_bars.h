#pragma once
// The bars around a point-table grid: CViewGridTopWnd with the view's command buttons and
// CViewGridBottomWnd with the paging buttons, the page list, the position and the page size.
#include <QWidget>
#include <map>

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;

namespace kestrel {

class CPageSet;

// Buttons of the top bar (their numbers are the buttons' ids).
enum TopCommand : int {
    kTopValidate = 2000,      // "刷新"
    kTopOnlineSelect = 2001,  // "在线选点"
    kTopNew = 2002,           // "新建"
    kTopDelete = 2003,        // "删除"
    kTopBatch = 2004,         // "批量修改"
    kTopMinusOne = 2005,      // "-1"
    kTopPlusOne = 2006,       // "+1"
    kTopSame = 2007,          // "="
    kTopLayout = 2008,        // "丰富视图" / "简洁视图"
    kTopHelp = 2009,          // "帮助"
};

class CViewGridTopWnd : public QWidget {
    Q_OBJECT
  public:
    explicit CViewGridTopWnd(QWidget* parent = nullptr);
    QPushButton* Button(int id) const { return buttons_.at(id); }

  signals:
    void Command(int id);

  private:
    std::map<int, QPushButton*> buttons_;
};

class CViewGridBottomWnd : public QWidget {
    Q_OBJECT
  public:
    static inline const QColor kBackground{192, 192, 192};
    static inline const QColor kOverlapText{160, 0, 0};

    explicit CViewGridBottomWnd(QWidget* parent = nullptr);
    // Position text, page list and the enabling of the paging buttons after a paging action.
    void Show(const CPageSet& pages);
    QPushButton* Button(int id) const { return buttons_.at(id); }
    QComboBox* PageList() const { return page_list_; }
    QLabel* Position() const { return position_; }
    QCheckBox* SizeBox() const { return size_box_; }
    QLineEdit* SizeField() const { return size_field_; }
    // The edit view's count of tags whose Modbus addresses overlap another's (hidden at 0).
    QLabel* Overlaps() const { return overlaps_; }
    void ShowOverlaps(int count);

  signals:
    // A paging button (PageCommand); `page` is the chosen index for "跳转".
    void Command(int id, int page);

  private:
    std::map<int, QPushButton*> buttons_;
    QComboBox* page_list_ = nullptr;
    QLabel* position_ = nullptr;
    QLabel* overlaps_ = nullptr;
    QCheckBox* size_box_ = nullptr;
    QLineEdit* size_field_ = nullptr;
};

}  // namespace kestrel
