#pragma once
// CDlgGridDef "批量操作": how a batch edit of the point-table view fills the selected cells, the
// same value for each or one that grows or falls by an interval from cell to cell. The last
// choice is remembered for the whole program run.
#include <QDialog>

class QComboBox;
class QLineEdit;

namespace kestrel {

enum BatchMode : int {
    kBatchSame = 0,      // "相同"
    kBatchIncrease = 1,  // "递增"
    kBatchDecrease = 2,  // "递减"
};

struct BatchParams {
    int mode = kBatchSame;
    double interval = 1.0;
};

// The parameters the next dialog opens with (the last confirmed ones). Main thread.
BatchParams& RememberedBatchParams();

// Runs the dialog; on OK `params` holds the choice, which is also remembered. Cancel: false,
// nothing changes.
bool RunBatchDialog(QWidget* parent, BatchParams& params);

class CDlgGridDef : public QDialog {
    Q_OBJECT
  public:
    // Opens with the remembered parameters; a remembered mode that is none of the three opens as
    // "相同".
    explicit CDlgGridDef(QWidget* parent = nullptr);

    // The choice confirmed by OK.
    const BatchParams& Params() const { return params_; }
    QComboBox* ModeBox() const { return mode_; }
    QLineEdit* IntervalField() const { return interval_; }
    // An interval that is not a finite number keeps the dialog open on the field while the field
    // is in use; with "相同" it keeps the remembered interval.
    void accept() override;

  private:
    void UpdateEnabling();

    BatchParams params_;
    QComboBox* mode_ = nullptr;
    QLineEdit* interval_ = nullptr;
};

}  // namespace kestrel
