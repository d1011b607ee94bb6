#pragma once
// CMainCaption: the 40-pixel bar above the view area with the open view's title and subtitle.
#include <QWidget>

namespace kestrel {

class CMainCaption : public QWidget {
    Q_OBJECT
  public:
    static constexpr int kHeight = 40;
    explicit CMainCaption(QWidget* parent = nullptr);
    void SetTexts(const QString& title, const QString& subtitle);
    const QString& Title() const { return title_; }

  protected:
    void paintEvent(QPaintEvent* event) override;

  private:
    QString title_, subtitle_;
};

}  // namespace kestrel
