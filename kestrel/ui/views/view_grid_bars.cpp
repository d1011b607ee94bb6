/*
 * Builds the two bars around a point-table grid from fixed tables of ids and captions. Every
 * button press becomes the bar's Command signal with that button's id. The bottom bar adds the
 * chosen page index for jump and 0 for the other buttons. Buttons are kept in maps keyed by id, so
 * views can enable, hide or relabel them. Show refreshes the bottom bar from a CPageSet after each
 * paging step.
 */
#include "kestrel/ui/views/view_grid_bars.h"

#include <QCheckBox>
#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include "kestrel/ui/ui_text.h"
#include "kestrel/ui/views/page_set.h"

namespace kestrel {

namespace {

struct ButtonDef {
    int id;
    const char* text;
};

// Table order is screen order. Each id must be unique because ids are the keys of buttons_, and a
// duplicate would overwrite the earlier entry.
constexpr ButtonDef kTopButtons[] = {
    {kTopValidate, "刷新"},   {kTopOnlineSelect, "在线选点"},
    {kTopNew, "新建"},        {kTopDelete, "删除"},
    {kTopBatch, "批量修改"},  {kTopMinusOne, "-1"},
    {kTopPlusOne, "+1"},      {kTopSame, "="},
    {kTopLayout, "丰富视图"}, {kTopHelp, "帮助"},
};

constexpr ButtonDef kPageButtons[] = {
    {kPageFirst, "首页"},
    {kPagePrev, "上一页"},
    {kPageNext, "下一页"},
    {kPageLast, "尾页"},
};

}  // namespace

CViewGridTopWnd::CViewGridTopWnd(QWidget* parent) : QWidget(parent) {
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(4, 2, 4, 2);
    for (const ButtonDef& def : kTopButtons) {
        auto* button = new QPushButton(QTr(def.text), this);
        const int id = def.id;
        // The id is captured by value, so each button reports its own id.
        connect(button, &QPushButton::clicked, this, [this, id] { emit Command(id); });
        buttons_[id] = button;
        layout->addWidget(button);
    }
    layout->addStretch(1);
}

CViewGridBottomWnd::CViewGridBottomWnd(QWidget* parent) : QWidget(parent) {
    // Without autoFillBackground the palette's Window colour is not painted behind the bar.
    setAutoFillBackground(true);
    QPalette pal = palette();
    pal.setColor(QPalette::Window, kBackground);
    pal.setColor(QPalette::WindowText, Qt::black);
    setPalette(pal);
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(4, 2, 4, 2);
    for (const ButtonDef& def : kPageButtons) {
        auto* button = new QPushButton(QTr(def.text), this);
        const int id = def.id;
        // The plain paging buttons always send page 0. Only jump sends a real index.
        connect(button, &QPushButton::clicked, this, [this, id] { emit Command(id, 0); });
        buttons_[id] = button;
        layout->addWidget(button);
    }
    auto* jump = new QPushButton(QTr("跳转"), this);
    buttons_[kPageJump] = jump;
    page_list_ = new QComboBox(this);
    // The combo box is read when jump is pressed. Its index starts at 0, as does the one Show sets
    // from pages.Current().
    connect(jump, &QPushButton::clicked, this,
            [this] { emit Command(kPageJump, page_list_->currentIndex()); });
    layout->addWidget(jump);
    layout->addWidget(page_list_);
    position_ = new QLabel(this);
    layout->addWidget(position_);
    overlaps_ = new QLabel(this);
    QPalette warn = overlaps_->palette();
    warn.setColor(QPalette::WindowText, kOverlapText);
    overlaps_->setPalette(warn);
    // The label stays hidden until ShowOverlaps gets a count above zero.
    overlaps_->hide();
    layout->addSpacing(12);
    layout->addWidget(overlaps_);
    layout->addStretch(1);
    size_box_ = new QCheckBox(QTr("分页点数"), this);
    // The box starts checked, so the field and Apply start enabled. Unchecking it disables both
    // through the two connections below.
    size_box_->setChecked(true);
    size_field_ = new QLineEdit(this);
    size_field_->setMaximumWidth(80);
    auto* apply = new QPushButton(QTr("应用"), this);
    buttons_[kPageApply] = apply;
    connect(apply, &QPushButton::clicked, this, [this] { emit Command(kPageApply, 0); });
    // The box unlocks the page-size field and its button.
    connect(size_box_, &QCheckBox::toggled, size_field_, &QWidget::setEnabled);
    connect(size_box_, &QCheckBox::toggled, apply, &QWidget::setEnabled);
    layout->addWidget(size_box_);
    layout->addWidget(size_field_);
    layout->addWidget(apply);
}

void CViewGridBottomWnd::ShowOverlaps(int count) {
    // The text is set even for 0, so the label is up to date whenever it is shown again.
    overlaps_->setText(QTr("Modbus地址重叠的标签点:") + QString::number(count));
    overlaps_->setVisible(count > 0);
}

void CViewGridBottomWnd::Show(const CPageSet& pages) {
    position_->setText(QString::fromStdString(pages.PositionText()));
    {
        // Blocks the combo box's signals while it is cleared and refilled, so listeners get no
        // index-change notifications from this rebuild.
        QSignalBlocker block(page_list_);
        page_list_->clear();
        // Items are labelled from 1 while their indices start at 0. For example, with 3 pages the
        // item "2" is index 1.
        for (int i = 1; i <= pages.PageCount(); ++i) page_list_->addItem(QString::number(i));
        page_list_->setCurrentIndex(pages.Current());
    }
    // First and previous are disabled together on the first page, and next and last together on
    // the last page.
    buttons_[kPageFirst]->setEnabled(!pages.OnFirst());
    buttons_[kPagePrev]->setEnabled(!pages.OnFirst());
    buttons_[kPageNext]->setEnabled(!pages.OnLast());
    buttons_[kPageLast]->setEnabled(!pages.OnLast());
    // Overwrites the field with the size in effect, which discards any value typed but not
    // applied.
    size_field_->setText(QString::number(pages.PageSize()));
}

}  // namespace kestrel
