// The point-table views as widgets on the offscreen platform: paging, the page size, batch steps
// over selected cells, typed names, copied and deleted tags, the run view's refresh and the column
// widths kept in the device's record.
#include <gtest/gtest.h>
#include <unistd.h>

#include <QApplication>
#include <QComboBox>
#include <QFileDialog>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QTimer>
#include <cstdlib>
#include <filesystem>

#include "kestrel/core/i18n.h"
#include "kestrel/project/column_widths.h"
#include "kestrel/tagdb/edit_model.h"
#include "kestrel/tagdb/run_model.h"
#include "kestrel/tagdb/value_update.h"
#include "kestrel/ui/commands.h"
#include "kestrel/ui/tests/qt_test_env.h"
#include "kestrel/ui/views/grid_columns.h"
#include "kestrel/ui/views/grid_model.h"
#include "kestrel/ui/views/view_db_group.h"
#include "kestrel/ui/views/view_grid_bars.h"
#include "kestrel/ui/views/view_rs_group.h"

namespace kestrel {
namespace {

using testing::AnswerNextBox;
using testing::WhenModal;

// Turns a UTF-8 literal into a QString so that non-ASCII notices compare correctly.
QString U8(const char* text) {
    return QString::fromUtf8(text);
}

// Each test gets a device with one empty group. Open builds the edit view over it with widths_ as
// the column-width record, and the helpers read and drive the shown page through its model and
// grid.
class EditViewTest : public ::testing::Test {
  protected:
    void SetUp() override { group_ = static_cast<CRSGroup*>(device_.AddGroup(device_.NewGroup())); }
    void AddTags(int count) {
        for (int i = 1; i <= count; ++i) AddTag("Tag" + std::to_string(i));
    }
    IBaseTag* AddTag(const std::string& name) {
        IBaseTag* tag = group_->AddTag(group_->NewTag());
        tag->name = name;
        // The index is rebuilt after every tag so each name can be found at once, even before a
        // view opens.
        group_->RebuildNameIndex();
        return tag;
    }
    CViewRSGroup& Open(int page_size = 30, ViewActions actions = {}) {
        // A second Open builds the new view before the assignment destroys the old one.
        view_ = std::make_unique<CViewRSGroup>(*group_, widths_, page_size, std::move(actions));
        view_->resize(1000, 600);
        view_->show();
        return *view_;
    }
    CGridTableModel& Model() { return *view_->Model(); }
    QString Cell(int row, int column) {
        return Model().data(Model().index(row, column), Qt::DisplayRole).toString();
    }
    void Select(int top, int left, int bottom, int right) {
        QItemSelection selection(Model().index(top, left), Model().index(bottom, right));
        // ClearAndSelect replaces any earlier selection with this rectangle.
        view_->Grid()->selectionModel()->select(selection, QItemSelectionModel::ClearAndSelect);
    }
    void Key(int key, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
        QKeyEvent press(QEvent::KeyPress, key, modifiers);
        // sendEvent delivers synchronously, so the key's effect is visible on return.
        QApplication::sendEvent(view_->Grid(), &press);
    }

    CRSDevice device_;
    CColumnWidths widths_;
    CRSGroup* group_ = nullptr;
    std::unique_ptr<CViewRSGroup> view_;
};

TEST_F(EditViewTest, PagingShowsOnePageAtATimeAndDisablesWhatLeadsNowhere) {
    AddTags(31);
    CViewRSGroup& view = Open(30);
    CViewGridBottomWnd& bar = *view.BottomBar();
    // 31 tags at 30 a page: the first page holds 30 rows and the page list has two entries.
    EXPECT_EQ(Model().rowCount(), 30);
    EXPECT_EQ(bar.Position()->text(), "1 / 2");
    EXPECT_EQ(bar.PageList()->count(), 2);
    // On the first page the buttons that go backwards are disabled.
    EXPECT_FALSE(bar.Button(kPageFirst)->isEnabled());
    EXPECT_FALSE(bar.Button(kPagePrev)->isEnabled());
    EXPECT_TRUE(bar.Button(kPageLast)->isEnabled());

    bar.Button(kPageNext)->click();
    EXPECT_EQ(bar.Position()->text(), "2 / 2");
    ASSERT_EQ(Model().rowCount(), 1);
    EXPECT_EQ(Cell(0, kEditName), "Tag31");
    // The number column counts across pages, so the single row of page 2 shows 31.
    EXPECT_EQ(Cell(0, kEditNumber), "31");
    EXPECT_FALSE(bar.Button(kPageNext)->isEnabled());
    EXPECT_FALSE(bar.Button(kPageLast)->isEnabled());
    EXPECT_TRUE(bar.Button(kPagePrev)->isEnabled());

    // A jump takes its page from the list's current index.
    bar.PageList()->setCurrentIndex(0);
    bar.Button(kPageJump)->click();
    EXPECT_EQ(bar.Position()->text(), "1 / 2");
}

TEST_F(EditViewTest, PageSizeOutsideTheRangeIsRefusedAndPutBack) {
    AddTags(31);
    CViewRSGroup& view = Open(30);
    CViewGridBottomWnd& bar = *view.BottomBar();
    // Too small, too large and non-numeric text all give the same range notice, put 30 back in the
    // field and keep the size.
    for (const char* typed : {"29", "10001", "abc"}) {
        bar.SizeField()->setText(typed);
        QString notice;
        // The answer is queued before the click because the box is modal; its text is captured
        // into notice.
        AnswerNextBox(QMessageBox::Ok, &notice);
        bar.Button(kPageApply)->click();
        EXPECT_EQ(notice, U8("每页点数有效范围: 30 - 10000")) << typed;
        EXPECT_EQ(bar.SizeField()->text(), "30") << typed;
        EXPECT_EQ(view.Pages().PageSize(), 30);
    }
    for (int size : {10000, 30}) {
        // Moving to the last page first lets the Current check show that applying a size rebuilds
        // from page 0.
        view.Pages().Go(kPageLast);
        bar.SizeField()->setText(QString::number(size));
        bar.Button(kPageApply)->click();
        EXPECT_EQ(view.Pages().PageSize(), size);
        EXPECT_EQ(view.Pages().Current(), 0);  // rebuilt from the first page
        // 31 tags make two pages at 30 and one page at 10000.
        EXPECT_EQ(view.Pages().PageCount(), size == 30 ? 2 : 1);
    }
}

TEST_F(EditViewTest, BatchStepsCountDownTheSelectedColumns) {
    AddTag("Tag1");
    AddTag("Other");
    AddTag("Third");
    for (size_t i = 0; i < 3; ++i) {
        // Addresses 9, 14, 19 and item ids Item0 to Item2, so each step can be traced from the top
        // cell.
        group_->tags[i]->modbus.address = static_cast<uint16_t>(9 + 5 * i);
        group_->tags[i]->item_id = "Item" + std::to_string(i);
    }
    CViewRSGroup& view = Open();
    // The top cell seeds the step: Tag1 stays and the rows below become Tag2 and Tag3, which the
    // name index then finds.
    Select(0, kEditName, 2, kEditName);
    view.TopBar()->Button(kTopPlusOne)->click();
    EXPECT_EQ(Cell(1, kEditName), "Tag2");
    EXPECT_EQ(Cell(2, kEditName), "Tag3");
    EXPECT_EQ(group_->FindTag("tag3"), group_->tags[2].get());
    EXPECT_TRUE(device_.dirty);

    Select(0, kEditAddress, 2, kEditAddress);
    view.TopBar()->Button(kTopPlusOne)->click();
    // From 9 at the top, plus one gives 10 and 11; minus one then gives 8 and 7.
    EXPECT_EQ(Cell(1, kEditAddress), "10");
    EXPECT_EQ(Cell(2, kEditAddress), "11");
    view.TopBar()->Button(kTopMinusOne)->click();
    EXPECT_EQ(Cell(2, kEditAddress), "7");

    // "=" copies the top cell down every column except the names.
    Select(0, kEditName, 2, kEditItemId);
    // Names are left as they were while the item ids all take Item0.
    view.TopBar()->Button(kTopSame)->click();
    EXPECT_EQ(Cell(1, kEditName), "Tag2");
    EXPECT_EQ(Cell(2, kEditItemId), "Item0");

    // A step that would give a name the group has leaves that cell, with one notice.
    AddTag("Tag4");
    AddTag("X");
    // Tags added outside the view reach its pages only after a rebuild.
    view.RebuildPages();
    Select(3, kEditName, 4, kEditName);  // Tag4 - 1 is Tag3, the name of row 2
    QString notice;
    AnswerNextBox(QMessageBox::Ok, &notice);
    // The command path rather than the button; the refused step shows one notice and X keeps its
    // name.
    view.OnCommand(kCmdBatchDecrease);
    EXPECT_EQ(notice, U8("名字重复"));
    EXPECT_EQ(group_->tags[4]->name, "X");
}

TEST_F(EditViewTest, TypedNamesAreCheckedAgainstTheRuleAndTheGroup) {
    AddTags(2);
    Open();
    struct Case {
        const char* typed;
        const char* notice;
    };
    for (const Case& c : {Case{"tag2", "名字重复"}, Case{"bad.name", "名称中包含非法字符"}}) {
        QString notice;
        AnswerNextBox(QMessageBox::Ok, &notice);
        // A refused name makes setData return false, shows the notice and changes neither the tag
        // nor the dirty flag.
        EXPECT_FALSE(Model().setData(Model().index(0, kEditName), U8(c.typed), Qt::EditRole));
        EXPECT_EQ(notice, U8(c.notice)) << c.typed;
        EXPECT_EQ(group_->tags[0]->name, "Tag1");
    }
    EXPECT_FALSE(device_.dirty);
    // A valid name is accepted and only then marks the device changed.
    EXPECT_TRUE(Model().setData(Model().index(0, kEditName), "Valve", Qt::EditRole));
    EXPECT_EQ(group_->tags[0]->name, "Valve");
    EXPECT_TRUE(device_.dirty);
}

TEST_F(EditViewTest, DoubleClickTogglesFlagsAndCopyPasteNamesTheNewTag) {
    AddTag("Tag007");
    AddTag("Pump");
    CViewRSGroup& view = Open();
    // A double-click toggles the flag cell: Active goes from YES to NO, and Writable from shown to
    // empty.
    emit view.Grid()->doubleClicked(Model().index(0, kEditActive));
    EXPECT_EQ(Cell(0, kEditActive), "NO");
    emit view.Grid()->doubleClicked(Model().index(0, kEditWritable));
    EXPECT_EQ(Cell(0, kEditWritable), "");
    EXPECT_TRUE(device_.dirty);

    // Ctrl+C takes the current row's tag and each Ctrl+V appends a copy to the page on show, so
    // Tag008 and Tag009 land at rows 2 and 3.
    view.Grid()->setCurrentIndex(Model().index(0, kEditName));
    Key(Qt::Key_C, Qt::ControlModifier);
    Key(Qt::Key_V, Qt::ControlModifier);
    Key(Qt::Key_V, Qt::ControlModifier);
    view.Grid()->setCurrentIndex(Model().index(1, kEditName));
    // Copying a new source restarts from its own name: Pump gives Pump1.
    Key(Qt::Key_C, Qt::ControlModifier);
    Key(Qt::Key_V, Qt::ControlModifier);
    ASSERT_EQ(Model().rowCount(), 5);
    EXPECT_EQ(Cell(2, kEditName), "Tag008");
    EXPECT_EQ(Cell(3, kEditName), "Tag009");
    EXPECT_EQ(Cell(4, kEditName), "Pump1");
    EXPECT_EQ(group_->tags.size(), 5u);
}

TEST_F(EditViewTest, DeleteAsksAndNoKeepsTheTags) {
    AddTags(40);
    CViewRSGroup& view = Open(30);
    view.Grid()->setFocus();
    // The selection covers rows 1 and 2 across several columns; deletion goes by rows, and the
    // Delete key asks first.
    Select(1, kEditName, 2, kEditAddress);
    QString question;
    AnswerNextBox(QMessageBox::No, &question);
    Key(Qt::Key_Delete);
    EXPECT_EQ(question, U8("请确认将要执行的删除操作, 是否继续?"));
    EXPECT_EQ(group_->tags.size(), 40u);
    // No keeps all 40 tags and leaves the device clean.
    EXPECT_FALSE(device_.dirty);

    view.Grid()->setCurrentIndex(Model().index(1, kEditName));
    Key(Qt::Key_C, Qt::ControlModifier);  // the copy source goes with its tag
    Select(1, kEditName, 2, kEditAddress);
    AnswerNextBox(QMessageBox::Yes);
    // The top-bar button asks the same question; Yes removes Tag2 and Tag3.
    view.TopBar()->Button(kTopDelete)->click();
    ASSERT_EQ(group_->tags.size(), 38u);
    // Row 1 now holds Tag4, and 38 tags at 30 still make two pages.
    EXPECT_EQ(Cell(1, kEditName), "Tag4");
    EXPECT_EQ(view.BottomBar()->Position()->text(), "1 / 2");
    EXPECT_EQ(group_->FindTag("Tag2"), nullptr);
    // The copy source was a deleted tag, so it is forgotten.
    EXPECT_EQ(view.CopySource().Tag(), nullptr);
    EXPECT_TRUE(device_.dirty);
}

TEST_F(EditViewTest, ColumnWidthsComeFromAndGoBackToTheDeviceEntry) {
    AddTags(3);
    // A fresh record is filled with defaults on the first open and marked initialised.
    ASSERT_EQ(widths_.initialised, 0);
    CViewRSGroup& view = Open();
    EXPECT_EQ(widths_.initialised, 1);
    EXPECT_EQ(widths_.widths[kEditName], 260);
    EXPECT_EQ(widths_.widths[kEditUnit], 90);
    EXPECT_EQ(view.Grid()->columnWidth(kEditItemId), 260);
    view.Grid()->setColumnWidth(kEditName, 700);
    view.Grid()->setColumnWidth(kEditAddress, 77);
    view.BottomBar()->Button(kPageLast)->click();  // a new page keeps the widths
    EXPECT_EQ(view.Grid()->columnWidth(kEditAddress), 77);
    view_.reset();
    // Destroying the view writes the widths back; the 700 set for the name column is stored as
    // 600.
    EXPECT_EQ(widths_.widths[kEditName], 600);
    EXPECT_EQ(widths_.widths[kEditAddress], 77);

    // The next view starts from the record; the layout switch keeps the first eight columns.
    widths_.widths[kEditDescription] = 123;
    // The new view reads 123 from the record instead of the default.
    CViewRSGroup& again = Open();
    EXPECT_EQ(again.Grid()->columnWidth(kEditDescription), 123);
    again.TopBar()->Button(kTopLayout)->click();
    // The layout switch, read through RichGridLayout, changes the column count and the button's
    // text.
    EXPECT_FALSE(RichGridLayout());
    EXPECT_EQ(Model().columnCount(), kEditSimpleColumns);
    EXPECT_EQ(again.TopBar()->Button(kTopLayout)->text(), U8("简洁视图"));
    EXPECT_EQ(again.Grid()->columnWidth(kEditDescription), 123);
    again.TopBar()->Button(kTopLayout)->click();
    EXPECT_TRUE(RichGridLayout());
    EXPECT_EQ(Model().columnCount(), kEditRichColumns);
    // Switching back restores the rich columns with the widths set earlier.
    EXPECT_EQ(again.Grid()->columnWidth(kEditAddress), 77);
}

// With the English catalogue, a title longer than its column's default width (the writable
// column's "Writable") widens the column the first time instead of being cut.
TEST_F(EditViewTest, FirstWidthsMakeRoomForTranslatedTitles) {
    // The language catalogue is loaded from the build tree this variable names; without it the
    // test stops.
    const char* build_home = std::getenv("KESTREL_BUILD_HOME");
    ASSERT_NE(build_home, nullptr);
    ASSERT_EQ(LoadLanguage(build_home, "en", LocaleEnv{}), 0);
    struct Untranslate {
        // The destructor clears the translations even when an assertion leaves early, so later
        // tests see the default titles.
        ~Untranslate() { I18nUtils::Instance().Clear(); }
    } untranslate;
    CViewRSGroup& view = Open();
    ASSERT_EQ(Model().headerData(kEditWritable, Qt::Horizontal, Qt::DisplayRole).toString(),
              "Writable");
    QHeaderView* header = view.Grid()->horizontalHeader();
    for (int c = 0; c < kEditRichColumns; ++c) {
        // No column is narrower than its header's size hint.
        EXPECT_GE(view.Grid()->columnWidth(c), header->sectionSizeHint(c)) << c;
    }
    EXPECT_GT(view.Grid()->columnWidth(kEditWritable), EditColumnDef(kEditWritable).default_width);
}

// "帮助" leads to the address the update server named: without one it cannot be pressed.
TEST_F(EditViewTest, HelpIsEnabledOnlyWithAnAddress) {
    for (const char* address : {"", "https://help.example/kestrel"}) {
        ViewActions actions;
        actions.help_address = [address] { return std::string(address); };
        // *address != 0 is true only for the non-empty address, the one that should enable Help.
        EXPECT_EQ(Open(30, actions).TopBar()->Button(kTopHelp)->isEnabled(), *address != 0)
            << address;
    }
    // With no help_address set at all, Help is disabled too.
    EXPECT_FALSE(Open().TopBar()->Button(kTopHelp)->isEnabled());
}

TEST_F(EditViewTest, ContextMenuOffersTheGridCommands) {
    AddTags(1);
    ViewActions actions;
    int dialogs = 0;
    // The stub counts dialogs, renames the tag and returns true as if the dialog were accepted.
    actions.edit_tag = [&](QWidget*, CRSTag& tag) {
        ++dialogs;
        tag.name = "Renamed";
        return true;
    };
    CViewRSGroup& view = Open(30, actions);
    view.Grid()->setCurrentIndex(Model().index(0, kEditName));
    std::unique_ptr<QMenu> menu(view.ContextMenu());
    std::vector<int> ids;
    // Separators are recorded as 0, so the vector shows the menu's layout as well as its commands.
    for (QAction* a : menu->actions()) ids.push_back(a->isSeparator() ? 0 : a->data().toInt());
    EXPECT_EQ(ids, (std::vector<int>{kCmdProperties, kCmdNew, 0, kCmdImportCsv, kCmdExportCsv, 0,
                                     kCmdBatchSame, kCmdBatchIncrease, kCmdBatchDecrease}));
    // The first entry, properties, opens the stub; the rename reaches both the cell and the name
    // index.
    menu->actions().front()->trigger();
    EXPECT_EQ(dialogs, 1);
    EXPECT_EQ(Cell(0, kEditName), "Renamed");
    EXPECT_EQ(group_->FindTag("renamed"), group_->tags[0].get());
    emit view.Grid()->doubleClicked(Model().index(0, kEditNumber));  // the row number: "属性"
    EXPECT_EQ(dialogs, 2);
}

TEST_F(EditViewTest, CsvExportAndImportGoThroughTheFileDialogs) {
    AddTags(3);
    group_->tags[1]->item_id = "Plant.Flow";
    ViewActions actions;
    actions.export_csv = ExportCsvAction;
    actions.import_csv = ImportCsvAction;
    CViewRSGroup& view = Open(30, actions);
    // A directory per process, emptied first, so no file from an earlier run affects this one.
    const auto dir = std::filesystem::temp_directory_path() /
                     ("kestrel_views_csv_" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    // Builds a modal handler that selects the given file in the file dialog and accepts it.
    auto chooser = [&dir](const char* name) {
        return [chosen = QString::fromStdString((dir / name).string())](QWidget* w) {
            auto* dialog = qobject_cast<QFileDialog*>(w);
            ASSERT_NE(dialog, nullptr);
            dialog->selectFile(chosen);
            QMetaObject::invokeMethod(dialog, "accept");
        };
    };
    // The export says how it went.
    auto export_to = [&](const char* name) {
        QString said;
        // Inside the file dialog's handler the answer to the result box that follows is queued,
        // then the file is chosen.
        WhenModal([&](QWidget* w) {
            AnswerNextBox(QMessageBox::Ok, &said);
            chooser(name)(w);
        });
        view.OnCommand(kCmdExportCsv);
        return said;
    };
    // Typed without an extension, the file is written as table.csv with all three tags.
    QString said = export_to("table");  // ".csv" is added
    ASSERT_TRUE(std::filesystem::exists(dir / "table.csv"));
    EXPECT_TRUE(said.startsWith(U8("CSV点表导出完成, 标签点数: 3 File="))) << said.toStdString();
    EXPECT_TRUE(said.endsWith("table.csv")) << said.toStdString();

    // After the export one item id changes and the last tag goes, so importing the file should
    // update two tags and add one back.
    group_->tags[1]->item_id = "changed";
    group_->tags.pop_back();
    group_->RebuildNameIndex();
    view.RebuildPages();
    QString notice;
    // The nested handlers follow the order of the dialogs: the file dialog, then a delete question
    // answered No, then the summary box.
    WhenModal([&](QWidget* w) {
        // The delete question comes next, then the summary.
        WhenModal([&](QWidget* question) {
            AnswerNextBox(QMessageBox::Ok, &notice);
            qobject_cast<QMessageBox*>(question)->button(QMessageBox::No)->click();
        });
        chooser("table.csv")(w);
    });
    view.OnCommand(kCmdImportCsv);
    EXPECT_TRUE(notice.contains(U8("本次导入标签点:1."))) << notice.toStdString();
    EXPECT_TRUE(notice.contains(U8("本次更新标签点:2."))) << notice.toStdString();
    ASSERT_EQ(Model().rowCount(), 3);
    // The import put back Plant.Flow and re-added Tag3.
    EXPECT_EQ(Cell(1, kEditItemId), "Plant.Flow");
    EXPECT_EQ(Cell(2, kEditName), "Tag3");
    // After the import the current row is back at the top.
    EXPECT_EQ(view.Grid()->currentIndex().row(), 0);
    EXPECT_TRUE(device_.dirty);
    std::filesystem::remove_all(dir);
}

// New tags all sit on holding register 0 of unit 1: the view marks their address cells and
// counts them in its bar until the addresses are told apart. Tags of other groups count too,
// since one register map holds them all.
TEST_F(EditViewTest, OverlappingModbusAddressesAreMarkedAndCounted) {
    AddTags(3);
    auto* other = static_cast<CRSGroup*>(device_.AddGroup(device_.NewGroup()));
    other->AddTag(other->NewTag())->modbus.address = 7;
    CViewRSGroup& view = Open();
    QLabel* count = view.BottomBar()->Overlaps();
    auto marked = [&](int row) {
        return Model().data(Model().index(row, kEditAddress), Qt::BackgroundRole) ==
               QVariant(CGridTableModel::kOverlapBackground);
    };
    EXPECT_TRUE(marked(0) && marked(1) && marked(2));
    // Only the address cells are marked, not the other columns of the row.
    EXPECT_FALSE(Model().data(Model().index(0, kEditName), Qt::BackgroundRole) ==
                 QVariant(CGridTableModel::kOverlapBackground));
    EXPECT_TRUE(count->isVisible());
    EXPECT_EQ(count->text(), U8("Modbus地址重叠的标签点:3"));

    // A float at 1 covers 1 and 2: tag 3 moved to 2 still overlaps it.
    ASSERT_TRUE(Model().setData(Model().index(1, kEditAddress), "1", Qt::EditRole));
    ASSERT_TRUE(Model().setData(Model().index(1, kEditFormat), "13", Qt::EditRole));
    ASSERT_TRUE(Model().setData(Model().index(2, kEditAddress), "2", Qt::EditRole));
    // Row 0, still at 0, no longer shares a register, so only rows 1 and 2 are counted.
    EXPECT_FALSE(marked(0));
    EXPECT_TRUE(marked(1) && marked(2));
    EXPECT_EQ(count->text(), U8("Modbus地址重叠的标签点:2"));
    // At 7 row 2 meets the other group's tag, so it alone is counted here.
    ASSERT_TRUE(Model().setData(Model().index(2, kEditAddress), "7", Qt::EditRole));
    EXPECT_EQ(count->text(), U8("Modbus地址重叠的标签点:1"));  // the other group's is not counted
    // At 3 nothing overlaps, every mark goes and the count label hides.
    ASSERT_TRUE(Model().setData(Model().index(2, kEditAddress), "3", Qt::EditRole));
    EXPECT_FALSE(marked(0) || marked(1) || marked(2));
    EXPECT_FALSE(count->isVisible());

    // A pasted copy lands on its source's registers.
    view.Grid()->setCurrentIndex(Model().index(0, kEditName));
    // The copy of row 0 takes its address, so both rows are marked again and the label reappears.
    Key(Qt::Key_C, Qt::ControlModifier);
    Key(Qt::Key_V, Qt::ControlModifier);
    ASSERT_EQ(Model().rowCount(), 4);
    EXPECT_TRUE(marked(0) && marked(3));
    EXPECT_TRUE(count->isVisible());
}

TEST(RunViewTest, RefreshRedrawsTheValueColumnsAndTheCounterCanBeTyped) {
    CDbDevice device;
    auto* group = static_cast<CDbGroup*>(device.AddGroup(device.NewGroup()));
    for (int i = 0; i < 3; ++i) group->AddTag(group->NewTag())->name = "T" + std::to_string(i);
    auto& tag = static_cast<CDbTag&>(*group->tags[1]);
    CColumnWidths widths;
    // The run view takes the same page size and no actions.
    CViewDbGroup view(*group, widths, 30, {});
    view.show();
    CGridTableModel& model = *view.Model();
    EXPECT_EQ(model.columnCount(), kRunColumns);
    // Once the view is shown its refresh timer runs; the run view hides the layout switch and
    // disables New, and a fresh record gets 220 for the time column.
    EXPECT_TRUE(view.RefreshTimer()->isActive());
    EXPECT_FALSE(view.TopBar()->Button(kTopLayout)->isVisible());
    EXPECT_FALSE(view.TopBar()->Button(kTopNew)->isEnabled());
    EXPECT_EQ(widths.widths[kRunTime], 220);

    std::vector<std::pair<QModelIndex, QModelIndex>> redrawn;
    // Each dataChanged range is recorded to check how much of the grid a refresh redraws.
    QObject::connect(
        &model, &QAbstractItemModel::dataChanged,
        [&](const QModelIndex& a, const QModelIndex& b) { redrawn.emplace_back(a, b); });
    ValueNumber number{};
    number.i32 = 1234;
    // An int32 of 1234 with quality 0xC0, which the quality cell shows as 192.
    ApplyUpdate(tag, kValueInt32, number, {}, 0xC0, 0);
    view.RefreshValues();
    // One signal covers all three rows from the value column to the updates column, not one signal
    // per cell.
    ASSERT_EQ(redrawn.size(), 1u);
    EXPECT_EQ(redrawn[0].first, model.index(0, kRunValue));
    EXPECT_EQ(redrawn[0].second, model.index(2, kRunUpdates));
    EXPECT_EQ(model.data(model.index(1, kRunValue), Qt::DisplayRole).toString(), "1234");
    EXPECT_EQ(model.data(model.index(1, kRunQuality), Qt::DisplayRole).toString(), "192");
    EXPECT_EQ(model.data(model.index(1, kRunKind), Qt::DisplayRole).toString(), U8("整型"));
    // One update raised the counter to 1.
    EXPECT_EQ(model.data(model.index(1, kRunUpdates), Qt::DisplayRole).toString(), "1");

    // Only the updates cell is editable: a number sets the counter, while non-numeric text and any
    // value cell are refused, leaving 500.
    EXPECT_TRUE(model.setData(model.index(1, kRunUpdates), "500", Qt::EditRole));
    EXPECT_EQ(tag.update_count, 500u);
    EXPECT_FALSE(model.setData(model.index(1, kRunUpdates), "many", Qt::EditRole));
    EXPECT_FALSE(model.setData(model.index(1, kRunValue), "7", Qt::EditRole));
    EXPECT_EQ(tag.update_count, 500u);
}

}  // namespace
}  // namespace kestrel
