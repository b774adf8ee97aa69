/*
 * Frames the focused button by moving one sibling widget behind it whenever the application's
 * focus changes.
 */
#include "focus_ring.h"

#include <QAbstractButton>
#include <QApplication>
#include <QPainter>

FocusRing::FocusRing(QWidget* area) : QWidget(area) {
  setAttribute(Qt::WA_TransparentForMouseEvents);
  setFocusPolicy(Qt::NoFocus);
  hide();
  connect(qApp, &QApplication::focusChanged, this,
          [this](QWidget*, QWidget* now) { Follow(now); });
}

void FocusRing::Follow(QWidget* focused) {
  auto* button = qobject_cast<QAbstractButton*>(focused);
  // A button's geometry is relative to its parent, so it fits the ring only when both share one.
  if (button == nullptr || button->parentWidget() != parentWidget()) {
    hide();
    return;
  }
  // 1 + 2 = 3 pixels a side: a 100 by 30 button gets a 106 by 36 ring.
  const int margin = kGap + kWidth;
  setGeometry(button->geometry().adjusted(-margin, -margin, margin, margin));
  // Beneath the panel's buttons and lamps: only the part outside them shows.
  lower();
  show();
  update();
}

void FocusRing::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setPen(QPen(kColor, kWidth, Qt::SolidLine, Qt::SquareCap, Qt::MiterJoin));
  // The pen straddles its path; insetting by half its width keeps the stroke inside the widget.
  const qreal inset = kWidth / 2.0;
  painter.drawRect(QRectF(rect()).adjusted(inset, inset, -inset, -inset));
}
