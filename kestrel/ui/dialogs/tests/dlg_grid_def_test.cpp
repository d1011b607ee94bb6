// The batch edit dialog: the interval field follows the mode, OK remembers the choice for the
// next opening, Cancel remembers nothing.
#include "kestrel/ui/dialogs/dlg_grid_def.h"

#include <gtest/gtest.h>

#include <QComboBox>
#include <QDialogButtonBox>
#include <QLineEdit>

#include "kestrel/ui/dialogs/tests/dialog_test_home.h"
#include "kestrel/ui/tests/qt_test_env.h"

namespace kestrel {
namespace {

// Runs the dialog: `answer` sees it open, sets it up and leaves with `button`.
bool RunAnswered(BatchParams& params, QDialogButtonBox::StandardButton button,
                 std::function<void(CDlgGridDef&)> answer) {
    // The handler runs once the batch dialog is up. It sets the dialog up, then leaves with
    // `button`.
    testing::WhenModal([&](QWidget* w) {
        auto* dialog = dynamic_cast<CDlgGridDef*>(w);
        ASSERT_NE(dialog, nullptr);
        answer(*dialog);
        testing::Press(dialog, button);
    });
    // Returns whether the dialog was accepted. Accepted values are written into `params`.
    return RunBatchDialog(nullptr, params);
}

class DlgGridDefTest : public ::testing::Test {
  protected:
    // The remembered choice is shared by every opening of the dialog, so it is reset before and
    // after each test.
    void SetUp() override { RememberedBatchParams() = BatchParams{}; }
    void TearDown() override { RememberedBatchParams() = BatchParams{}; }
};

TEST_F(DlgGridDefTest, IntervalIsInUseOnlyWhileTheValuesGrowOrFall) {
    CDlgGridDef dialog;
    // A fresh dialog starts in Same mode with interval "1". Same is the mode where the interval is
    // unused.
    EXPECT_EQ(dialog.ModeBox()->currentIndex(), kBatchSame);
    EXPECT_EQ(dialog.IntervalField()->text(), "1");
    const struct {
        int mode;
        bool enabled;
    } cases[] = {{kBatchIncrease, true}, {kBatchSame, false}, {kBatchDecrease, true}};
    EXPECT_FALSE(dialog.IntervalField()->isEnabled());
    for (const auto& c : cases) {
        dialog.ModeBox()->setCurrentIndex(c.mode);
        EXPECT_EQ(dialog.IntervalField()->isEnabled(), c.enabled) << c.mode;
    }
}

TEST_F(DlgGridDefTest, OkRemembersModeAndIntervalForTheNextOpeningCancelDoesNot) {
    BatchParams params;
    EXPECT_TRUE(RunAnswered(params, QDialogButtonBox::Ok, [](CDlgGridDef& d) {
        d.ModeBox()->setCurrentIndex(kBatchDecrease);
        d.IntervalField()->setText("2.5");
    }));
    EXPECT_EQ(params.mode, kBatchDecrease);
    EXPECT_EQ(params.interval, 2.5);

    // The -1.0 interval is a sentinel: Cancel must leave it untouched.
    BatchParams untouched{kBatchSame, -1.0};
    EXPECT_FALSE(RunAnswered(untouched, QDialogButtonBox::Cancel, [](CDlgGridDef& d) {
        // This opening shows the mode and interval that the previous OK remembered.
        EXPECT_EQ(d.ModeBox()->currentIndex(), kBatchDecrease);
        EXPECT_EQ(d.IntervalField()->text(), "2.5");
        d.ModeBox()->setCurrentIndex(kBatchIncrease);
        d.IntervalField()->setText("9");
    }));
    EXPECT_EQ(untouched.interval, -1.0);

    // After Cancel, a new dialog still shows the choice from the earlier OK.
    CDlgGridDef reopened;
    EXPECT_EQ(reopened.ModeBox()->currentIndex(), kBatchDecrease);
    EXPECT_EQ(reopened.IntervalField()->text(), "2.5");
}

TEST_F(DlgGridDefTest, ARememberedModeOfNoKnownKindOpensAsSame) {
    // Mode 7 matches no known kind, so the dialog opens in Same. The remembered interval 3.0 still
    // shows, as "3".
    RememberedBatchParams() = BatchParams{7, 3.0};
    CDlgGridDef dialog;
    EXPECT_EQ(dialog.ModeBox()->currentIndex(), kBatchSame);
    EXPECT_FALSE(dialog.IntervalField()->isEnabled());
    EXPECT_EQ(dialog.IntervalField()->text(), "3");
}

TEST_F(DlgGridDefTest, AnIntervalThatIsNoNumberKeepsTheDialogOpenOnlyWhileItIsUsed) {
    CDlgGridDef dialog;
    dialog.ModeBox()->setCurrentIndex(kBatchIncrease);
    // In Increase mode, text that is not a number, "inf" and an empty field all keep the dialog
    // open.
    for (const char* text : {"abc", "inf", ""}) {
        dialog.IntervalField()->setText(text);
        dialog.accept();
        EXPECT_NE(dialog.result(), QDialog::Accepted) << text;
    }
    // The refused OKs remembered nothing.
    EXPECT_EQ(RememberedBatchParams().mode, kBatchSame);

    dialog.ModeBox()->setCurrentIndex(kBatchSame);
    dialog.accept();
    EXPECT_EQ(dialog.result(), QDialog::Accepted);
    // In Same mode the bad interval text is ignored, and the remembered interval 1.0 is used.
    EXPECT_EQ(dialog.Params().interval, 1.0);  // the remembered one
}

}  // namespace
}  // namespace kestrel
