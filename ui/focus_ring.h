// A ring around whichever button of a panel has the keyboard focus, drawn on
// the panel itself just outside the button: the style's own focus mark sits
// inside the button's light face and is hard to see on the dark relay area.
#pragma once

#include <QColor>
#include <QWidget>

class FocusRing final : public QWidget {
 public:
  // A bright amber, over 4.5:1 against the relay area's blue.
  static inline const QColor kColor{0xFF, 0xD7, 0x00};
  static constexpr int kGap = 1;    // between the button and the ring
  static constexpr int kWidth = 2;

  // Follows the focus among `area`'s buttons from now on.
  explicit FocusRing(QWidget* area);

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  void Follow(QWidget* focused);
};
