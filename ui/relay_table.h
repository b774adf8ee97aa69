// The fixed binding of each relay to its toggle button, its indicator, its
// command code and its status bit, and the rule by which a relay's state is
// shown. Every handler that touches a relay goes by this table.
#pragma once

#include "Unit1.h"

#include <array>
#include <cstdint>

struct RelayRow {
  int relay;                                 // 1..16
  QPushButton* Ui_TForm1::*button;           // its toggle
  QFrame* Ui_TForm1::*indicator;             // the panel beside it
  void (TForm1::*click)();                   // the toggle's handler
  const char* commandCode;                   // "01".."16"
  int statusByte;                            // byte of the state answer
  std::uint8_t statusMask;                   // bit in that byte

  QPushButton* Button(TForm1& form) const { return form.*button; }
  QFrame* Indicator(TForm1& form) const { return form.*indicator; }
};

extern const std::array<RelayRow, 16> kRelayTable;

// The row whose toggle is `button` (std::logic_error for any other button).
const RelayRow& RowOfButton(const TForm1& form, const QPushButton* button);

// "Relay 5 ON" names what a press does to a relay believed off; "Relay 5 OFF"
// to one believed on.
QString OnCaption(int relay);
QString OffCaption(int relay);

// The display rule: indicator colour and caption, always together. A relay
// believed on shows lime and its OFF caption; off, the button face and its ON
// caption; unknown (no answer from this board yet), the button face hatched
// and its ON caption; sent on to a board that does not answer (so not
// confirmed), lime hatched and its OFF caption. The lamp's accessible
// description and the button's say the same in words.
enum class RelayLook { Off, On, Unknown, SentOn };
void ShowRelayState(TForm1& form, const RelayRow& row, bool on);
// What was sent to a board that does not answer: on hatched lime, off as
// not known (nothing says it took either).
void ShowRelaySent(TForm1& form, const RelayRow& row, bool on);
void ShowRelayUnknown(TForm1& form, const RelayRow& row);
RelayLook LookOf(TForm1& form, const RelayRow& row);
// The lamp's name for screen readers ("Relay 5") and the look in words.
QString LampName(int relay);
QString LookWord(RelayLook look);
