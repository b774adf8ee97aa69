/*
 * Sets and reads a widget's background through its palette's Window role, with auto fill on so
 * that the colour gets painted.
 */
#include "vcl_colors.h"

#include <QApplication>
#include <QPalette>

QColor clBtnFace() { return QApplication::palette().color(QPalette::Button); }

void SetPanelColor(QWidget* panel, const QColor& color) {
  QPalette palette = panel->palette();
  palette.setColor(QPalette::Window, color);
  panel->setPalette(palette);
  panel->setAutoFillBackground(true);
}

QColor PanelColor(const QWidget* panel) { return panel->palette().color(QPalette::Window); }
