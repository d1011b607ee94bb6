/*
 * Paints the caption bar as a flat strip split at the middle: the title in bold on the left half,
 * the subtitle in the normal font on the right, each cut with an ellipsis to fit its half.
 * SetTexts stores both texts and schedules a repaint.
 */
#include "kestrel/ui/caption_bar.h"

#include <QPainter>

namespace kestrel {

CMainCaption::CMainCaption(QWidget* parent) : QWidget(parent) {
    setFixedHeight(kHeight);
}

void CMainCaption::SetTexts(const QString& title, const QString& subtitle) {
    title_ = title;
    subtitle_ = subtitle;
    update();
}

void CMainCaption::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.fillRect(rect(), QColor(174, 215, 215));
    const int half = width() / 2;
    const int pad = 8;
    QFont bold = font();
    bold.setBold(true);
    p.setFont(bold);
    p.setPen(QColor(128, 64, 64));
    // The title gets the left half less padding on both sides; with a width of 400, half is 200,
    // so the title rect starts at x 8 with width 184 and the subtitle rect starts at x 200 with
    // width 192.
    const QRect left(pad, 0, half - 2 * pad, height());
    p.drawText(left, Qt::AlignVCenter | Qt::AlignLeft,
               QFontMetrics(bold).elidedText(title_, Qt::ElideRight, left.width()));
    p.setFont(font());
    p.setPen(QColor(0, 64, 128));
    const QRect right(half, 0, width() - half - pad, height());
    p.drawText(right, Qt::AlignVCenter | Qt::AlignLeft,
               fontMetrics().elidedText(subtitle_, Qt::ElideRight, right.width()));
}

}  // namespace kestrel
