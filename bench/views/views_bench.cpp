// The point-table views on the offscreen platform, beside the obvious way of filling a grid (one
// QTableWidgetItem per cell) measured in the same run:
// - opening the edit view of a 100,000-tag group and building its pages (2000 per page),
// - paging to the last page,
// - a "+1" batch step over 10,000 name cells,
// - the run view's once-a-second refresh of a 10,000-row page (main-thread time per refresh,
//   the drawing included).
#include <QApplication>
#include <QHeaderView>
#include <QItemSelection>
#include <QLineEdit>
#include <QPushButton>
#include <QTableWidget>
#include <QTimer>
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "kestrel/project/column_widths.h"
#include "kestrel/tagdb/edit_model.h"
#include "kestrel/tagdb/run_model.h"
#include "kestrel/tagdb/value_update.h"
#include "kestrel/ui/views/grid_columns.h"
#include "kestrel/ui/views/grid_model.h"
#include "kestrel/ui/views/page_set.h"
#include "kestrel/ui/views/view_db_group.h"
#include "kestrel/ui/views/view_grid_bars.h"
#include "kestrel/ui/views/view_rs_group.h"

namespace kestrel {
namespace {

using Clock = std::chrono::steady_clock;
// 100,000 tags in the edit group at 2000 rows per page; the batch step and the run view both use
// 10,000 rows, and the run view's cost is averaged over 20 refreshes.
constexpr int kGroupTags = 100000;
constexpr int kPageRows = 2000;
constexpr int kBatchRows = 10000;
constexpr int kRefreshRows = 10000;
constexpr int kRefreshRounds = 20;

double Ms(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double, std::milli>(b - a).count();
}

// Drains queued events so layout and painting triggered by show, a click or a text change fall
// inside the timed span rather than after it.
void Settle() {
    QApplication::processEvents();
}

// The peer: a grid that holds a copy of every cell of the page.
void FillWidget(QTableWidget& table, const std::vector<IBaseTag*>& rows, int columns) {
    // Each fill allocates one item per cell, rows × columns; setItem hands each item to the table,
    // which deletes the items it replaces on the next fill.
    table.setRowCount(static_cast<int>(rows.size()));
    table.setColumnCount(columns);
    for (int r = 0; r < static_cast<int>(rows.size()); ++r) {
        for (int c = 0; c < columns; ++c) {
            table.setItem(
                r, c,
                new QTableWidgetItem(QString::fromStdString(EditCellText(*rows[r], r + 1, c))));
        }
    }
}

// Times both sides on one 100,000-tag group: opening on the first page, then jumping to the last;
// the item grid repeats the same steps with a CPageSet and a full refill.
void EditView() {
    CRSDevice device;
    CColumnWidths widths;
    auto* group = static_cast<CRSGroup*>(device.AddGroup(device.NewGroup()));
    for (int i = 1; i <= kGroupTags; ++i) {
        IBaseTag* tag = group->AddTag(group->NewTag());
        tag->name = "Tag" + std::to_string(i);
        tag->item_id = "Plant.Area.Item" + std::to_string(i);
    }
    group->RebuildNameIndex();

    auto t0 = Clock::now();
    // Construction, show and settle are timed together as the opening.
    auto view = std::make_unique<CViewRSGroup>(*group, widths, kPageRows, ViewActions{});
    view->resize(1200, 800);
    view->show();
    Settle();
    auto t1 = Clock::now();
    view->BottomBar()->Button(kPageLast)->click();
    Settle();
    auto t2 = Clock::now();

    CPageSet pages(kPageRows);
    auto p0 = Clock::now();
    QTableWidget peer;
    peer.resize(1200, 800);
    pages.Build(group->tags);
    FillWidget(peer, pages.CurrentPage(), kEditRichColumns);
    peer.show();
    Settle();
    auto p1 = Clock::now();
    pages.Go(kPageLast);
    FillWidget(peer, pages.CurrentPage(), kEditRichColumns);
    Settle();
    auto p2 = Clock::now();

    std::printf("edit view, %d tags, %d per page:\n", kGroupTags, kPageRows);
    std::printf("  open and build pages   %8.1f ms   (item-per-cell grid %8.1f ms)\n", Ms(t0, t1),
                Ms(p0, p1));
    std::printf("  page to the last page  %8.1f ms   (item-per-cell grid %8.1f ms)\n", Ms(t1, t2),
                Ms(p1, p2));

    // "+1" over 10,000 name cells of one page.
    view->BottomBar()->SizeField()->setText(QString::number(kBatchRows));
    // Applying a 10,000-row page size puts all the batch rows on the current page, so the
    // selection below can reach row 9999.
    view->BottomBar()->Button(kPageApply)->click();
    Settle();
    CGridTableModel& model = *view->Model();
    view->Grid()->selectionModel()->select(
        QItemSelection(model.index(0, kEditName), model.index(kBatchRows - 1, kEditName)),
        QItemSelectionModel::ClearAndSelect);
    // Names far from the ones the group has, so every cell is written.
    group->tags[0]->name = "Pump1";
    // The check after the batch expects the last selected name to be Pump10000, one step per row
    // counted from Pump1.
    group->RebuildNameIndex();
    auto b0 = Clock::now();
    // Timing stops only after Settle, so the redraw of the renamed cells is included.
    view->ApplyBatch(1, 1.0);
    Settle();
    auto b1 = Clock::now();
    const bool done = group->tags[kBatchRows - 1]->name == "Pump" + std::to_string(kBatchRows);
    std::printf("  \"+1\" over %d names    %8.1f ms   (%s)\n", kBatchRows, Ms(b0, b1),
                done ? "all renamed" : "NOT all renamed");
}

// Fills a 10,000-row page on both sides, then each round writes a new float64 to every tag and
// times only the refresh: the view's RefreshValues against setText on the peer's value columns,
// each followed by repaint and settle.
void RunView() {
    CDbDevice device;
    auto* group = static_cast<CDbGroup*>(device.AddGroup(device.NewGroup()));
    for (int i = 1; i <= kRefreshRows; ++i) {
        group->AddTag(group->NewTag())->name = "Tag" + std::to_string(i);
    }
    CColumnWidths widths;
    CViewDbGroup view(*group, widths, kRefreshRows, ViewActions{});
    // Stopping the timer keeps automatic refreshes from landing inside or between the timed spans.
    view.RefreshTimer()->stop();  // driven by hand below
    view.resize(1200, 800);
    view.show();
    Settle();

    QTableWidget peer;
    peer.resize(1200, 800);
    peer.setRowCount(kRefreshRows);
    peer.setColumnCount(kRunColumns);
    // The peer is filled outside any timing; only its later setText updates are measured.
    for (int r = 0; r < kRefreshRows; ++r) {
        for (int c = 0; c < kRunColumns; ++c) {
            peer.setItem(r, c,
                         new QTableWidgetItem(QString::fromStdString(
                             RunCellText(static_cast<CDbTag&>(*group->tags[r]), r + 1, c))));
        }
    }
    peer.show();
    Settle();

    double ours = 0, theirs = 0;
    uint64_t file_time = 133000000000000000ULL;
    for (int round = 0; round < kRefreshRounds; ++round) {
        // Each round moves the timestamp forward by 10,000,000 ticks and the value by 0.5, so
        // every value column has new text to draw.
        file_time += 10000000ULL;
        for (auto& tag : group->tags) {
            ValueNumber n{};
            n.f64 = round * 0.5;
            ApplyUpdate(static_cast<CDbTag&>(*tag), kValueFloat64, n, {}, 0xC0, file_time);
        }
        auto a = Clock::now();
        view.RefreshValues();
        // repaint draws at once, so the drawing cost sits between a and b.
        view.repaint();
        Settle();
        auto b = Clock::now();
        for (int r = 0; r < kRefreshRows; ++r) {
            const auto& tag = static_cast<CDbTag&>(*group->tags[r]);
            // Relies on kRunValue through kRunUpdates being contiguous column numbers; only these
            // columns are rewritten.
            for (int c = kRunValue; c <= kRunUpdates; ++c) {
                peer.item(r, c)->setText(QString::fromStdString(RunCellText(tag, r + 1, c)));
            }
        }
        peer.repaint();
        Settle();
        auto d = Clock::now();
        ours += Ms(a, b);
        theirs += Ms(b, d);
    }
    std::printf("run view, %d-row page, refresh of the four value columns (mean of %d):\n",
                kRefreshRows, kRefreshRounds);
    std::printf("  per refresh            %8.2f ms   (item-per-cell grid %8.2f ms)\n",
                ours / kRefreshRounds, theirs / kRefreshRounds);
    // A value above 1 means the item grid's refresh took longer.
    std::printf("ratio refresh item-per-cell / ours: %.1f\n", theirs / ours);
}

}  // namespace
}  // namespace kestrel

int main(int argc, char** argv) {
    // The last argument 0 keeps a platform already set in the environment.
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    QApplication app(argc, argv);
    {
        // Fonts and styles load with the first grid shown; neither side pays for that below.
        QTableWidget warm(10, 10);
        // The warm-up grid is destroyed at the end of this block, before either benchmark starts.
        warm.show();
        QApplication::processEvents();
    }
    kestrel::EditView();
    kestrel::RunView();
    return 0;
}
