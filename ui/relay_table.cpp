/*
 * Binds the sixteen relays to their widgets and draws each relay's state. The ShowRelay functions
 * choose a RelayLook and pass it to SetLook, which sets lamp, caption, descriptions and tooltips
 * in one go and stores the look on the lamp itself. LookOf reads it back from there, so the shown
 * state travels with the widget. RowOfButton leads from a pressed button back to its table row.
 */
#include "relay_table.h"

#include "vcl_colors.h"

#include <QPainter>
#include <QPixmap>

#include <stdexcept>

using F = Ui_TForm1;
using T = TForm1;

// Relays 1-8 run down the left column, 9-16 up the right one.
const std::array<RelayRow, 16> kRelayTable{{
    {1, &F::Button23, &F::Panel1, &T::Button23Click, "01", 0, 0x80},
    {2, &F::Button24, &F::Panel4, &T::Button24Click, "02", 0, 0x40},
    {3, &F::Button25, &F::Panel5, &T::Button25Click, "03", 0, 0x20},
    {4, &F::Button26, &F::Panel6, &T::Button26Click, "04", 0, 0x10},
    {5, &F::Button30, &F::Panel7, &T::Button30Click, "05", 0, 0x08},
    {6, &F::Button29, &F::Panel8, &T::Button29Click, "06", 0, 0x04},
    {7, &F::Button28, &F::Panel9, &T::Button28Click, "07", 0, 0x02},
    {8, &F::Button27, &F::Panel10, &T::Button27Click, "08", 0, 0x01},
    {9, &F::Button34, &F::Panel11, &T::Button34Click, "09", 1, 0x80},
    {10, &F::Button33, &F::Panel12, &T::Button33Click, "10", 1, 0x40},
    {11, &F::Button32, &F::Panel13, &T::Button32Click, "11", 1, 0x20},
    {12, &F::Button31, &F::Panel14, &T::Button31Click, "12", 1, 0x10},
    {13, &F::Button38, &F::Panel15, &T::Button38Click, "13", 1, 0x08},
    {14, &F::Button37, &F::Panel16, &T::Button37Click, "14", 1, 0x04},
    {15, &F::Button36, &F::Panel17, &T::Button36Click, "15", 1, 0x02},
    {16, &F::Button35, &F::Panel18, &T::Button35Click, "16", 1, 0x01},
}};

// Compares pointers, because button numbers do not follow relay numbers: Button30 belongs to relay
// 5 and Button27 to relay 8. The row returned lives in kRelayTable, so the reference stays valid
// after the call.
const RelayRow& RowOfButton(const TForm1& form, const QPushButton* button) {
  for (const RelayRow& row : kRelayTable) {
    if (form.*row.button == button) return row;
  }
  throw std::logic_error("a relay button missing from the relay table");
}

QString OnCaption(int relay) { return QStringLiteral("Relay %1 ON").arg(relay); }
QString OffCaption(int relay) { return QStringLiteral("Relay %1 OFF").arg(relay); }

namespace {
// Dynamic property key shared by SetLook, which writes it, and LookOf, which takes a missing value
// as Off.
const char* const kLookProperty = "relayLook";

// `face` crossed by dark diagonal lines: the button face's for a relay not
// known, unlike both lime and the plain face, also without colour vision;
// lime's for one sent on but not confirmed.
QBrush HatchedBrush(const QColor& face) {
  QPixmap tile(8, 8);
  tile.fill(face);
  QPainter painter(&tile);
  painter.setPen(QPen(face.darker(170), 1.5));
  painter.setRenderHint(QPainter::Antialiasing);
  // Both ends lie one pixel outside the 8 by 8 tile, on x + y = 8, so the stroke runs corner to
  // corner and meets the strokes of neighbouring tiles.
  painter.drawLine(QPointF(-1, 9), QPointF(9, -1));
  painter.end();
  return QBrush(tile);
}

void SetLook(TForm1& form, const RelayRow& row, RelayLook look) {
  QFrame* lamp = row.Indicator(form);
  QPushButton* button = row.Button(form);
  if (look == RelayLook::Unknown || look == RelayLook::SentOn) {
    QPalette palette = lamp->palette();
    palette.setBrush(QPalette::Window, HatchedBrush(look == RelayLook::SentOn ? clLime : clBtnFace()));
    lamp->setPalette(palette);
    lamp->setAutoFillBackground(true);
  } else {
    // Setting a plain colour replaces the whole Window brush, so a hatch left by an earlier look
    // disappears.
    SetPanelColor(lamp, look == RelayLook::On ? clLime : clBtnFace());
  }
  const bool on = look == RelayLook::On || look == RelayLook::SentOn;
  button->setText(on ? OffCaption(row.relay) : OnCaption(row.relay));
  lamp->setProperty(kLookProperty, static_cast<int>(look));
  // A relay the configuration names carries its name ("Relay 5: Garage
  // door") in its lamp's and button's tooltip and descriptions.
  const QString title = form.RelayTitle(row.relay);
  const bool named = form.RelayNamed(row.relay);
  lamp->setAccessibleName(title);
  const QString word = LookWord(look);
  const QString said = QStringLiteral("%1 is %2").arg(title, word);
  const QString lampSays = named ? said : word;
  // For a named relay 5 that is on, both read like "Relay 5: Garage door is on"; without a name
  // the lamp says just "on". When neither wording has changed, nothing is written.
  if (lamp->accessibleDescription() != lampSays || button->accessibleDescription() != said) {
    lamp->setAccessibleDescription(lampSays);
    button->setAccessibleDescription(said);
  }
  lamp->setToolTip(named ? title : QString());
  button->setToolTip(named ? title : QString());
}
}  // namespace

QString LampName(int relay) { return QStringLiteral("Relay %1").arg(relay); }

QString LookWord(RelayLook look) {
  switch (look) {
    case RelayLook::On: return QStringLiteral("on");
    case RelayLook::Off: return QStringLiteral("off");
    case RelayLook::SentOn: return QStringLiteral("sent on, not confirmed: the board does not answer");
    // Leaves the switch for the final return, which also words a value outside the enumerators.
    case RelayLook::Unknown: break;
  }
  return QStringLiteral("unknown");
}

void ShowRelayState(TForm1& form, const RelayRow& row, bool on) {
  SetLook(form, row, on ? RelayLook::On : RelayLook::Off);
}

void ShowRelayUnknown(TForm1& form, const RelayRow& row) { SetLook(form, row, RelayLook::Unknown); }

void ShowRelaySent(TForm1& form, const RelayRow& row, bool on) {
  SetLook(form, row, on ? RelayLook::SentOn : RelayLook::Unknown);
}

RelayLook LookOf(TForm1& form, const RelayRow& row) {
  const QVariant look = row.Indicator(form)->property(kLookProperty);
  // No property yet means SetLook has not run for this lamp; it then counts as Off, not Unknown.
  return look.isValid() ? static_cast<RelayLook>(look.toInt()) : RelayLook::Off;
}
