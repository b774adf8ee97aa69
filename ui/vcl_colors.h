// The panel's colours, under the names the window's design uses, and the one
// way the program sets and reads a panel's background.
#pragma once

#include <QColor>
#include <QWidget>

inline const QColor clLime{0x00, 0xFF, 0x00};
inline const QColor clRed{0xFF, 0x00, 0x00};
inline const QColor clYellow{0xFF, 0xFF, 0x00};
// A fixed desktop-like blue behind the relay buttons.
inline const QColor clBackground{0x2F, 0x5F, 0x8F};
// The platform's button face.
QColor clBtnFace();

void SetPanelColor(QWidget* panel, const QColor& color);
QColor PanelColor(const QWidget* panel);
