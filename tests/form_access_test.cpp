// The window for keyboard users, screen readers and any colour scheme, on
// the scripted platform; what a screen reader hears is read through Qt's
// accessibility interface, not from widget fields.
#include "focus_ring.h"
#include "form_fixture.h"
#include "relay_panel_application.h"
#include "serial_link.h"

#include <QAccessible>
#include <QStyleFactory>
#include <QTest>

#include <array>
#include <cmath>

using relaytest::AddComPort;
using relaytest::ScriptedPlatform;

namespace {
constexpr relay::Handle kCom1 = 1;

// WCAG 2 contrast ratio of two colours.
double Luminance(const QColor& c) {
  // Undoes the sRGB gamma of one channel in the range 0 to 1: a straight line near black, a power
  // curve above it.
  const auto channel = [](double v) {
    return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
  };
  // The weights add up to 1, so black gives 0 and white gives 1.
  return 0.2126 * channel(c.redF()) + 0.7152 * channel(c.greenF()) + 0.0722 * channel(c.blueF());
}
double Contrast(const QColor& a, const QColor& b) {
  const double la = Luminance(a);
  const double lb = Luminance(b);
  // The lighter colour goes on top, so the order of the arguments does not matter. The 0.05 keeps
  // the divisor above zero: white on black is 1.05 / 0.05 = 21, equal colours give 1.
  return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

QPalette DarkPalette() {
  QPalette dark;
  dark.setColor(QPalette::Window, QColor(0x30, 0x30, 0x30));
  dark.setColor(QPalette::WindowText, Qt::white);
  dark.setColor(QPalette::Base, QColor(0x20, 0x20, 0x20));
  dark.setColor(QPalette::Text, Qt::white);
  dark.setColor(QPalette::Button, QColor(0x40, 0x40, 0x40));
  dark.setColor(QPalette::ButtonText, Qt::white);
  return dark;
}

// An object without an accessibility interface yields a text that no check expects, so the
// comparison fails with a readable message instead of a null dereference.
QString Heard(QObject* object, QAccessible::Text what) {
  QAccessibleInterface* face = QAccessible::queryAccessibleInterface(object);
  return face != nullptr ? face->text(what) : QStringLiteral("<none>");
}

}  // namespace

// Each slot declares its platform before the form, so the form is destroyed first and the platform
// outlives it.
class FormAccessTest : public QObject {
  Q_OBJECT

 private slots:
  void keyboard() {
    ScriptedPlatform platform;
    AddComPort(platform, 1, kCom1);
    platform.AnswerQueries(kCom1, {0x00, 0x00});
    TForm1 form;
    form.show();
    QVERIFY(QTest::qWaitForWindowActive(&form));
    // Equal minimum and maximum sizes mean that the window cannot be resized.
    QCOMPARE(form.minimumSize(), form.size());
    QCOMPARE(form.maximumSize(), form.size());

    // Start-up has already sent its query; remembering the length lets the check below see only
    // what the keys caused.
    const std::size_t before = platform.Sent(kCom1).size();
    form.Button30->setFocus();
    // Return and the keypad's Enter are different keys in Qt, and each has to press the focused
    // button. The first switches relay 5 on, the second switches it off again.
    QTest::keyClick(form.Button30, Qt::Key_Return);
    QTest::keyClick(form.Button30, Qt::Key_Enter, Qt::KeypadModifier);
    QCOMPARE(platform.Sent(kCom1).substr(before), std::string("05+//05-//"));

    for (const Qt::Key key : {Qt::Key_Q, Qt::Key_W}) {
      // The key closes the window, so each shortcut gets a fresh platform and window.
      ScriptedPlatform again;
      AddComPort(again, 1, kCom1);
      TForm1 other;
      other.show();
      QVERIFY(QTest::qWaitForWindowActive(&other));
      QTest::keyClick(&other, key, Qt::ControlModifier);
      QVERIFY(!other.isVisible());
      // Checked while the window object still exists, so it is the closing that releases the port
      // and not the destructor.
      QVERIFY2(!relay::PortHeld(), "closing by keyboard gives the port back");
    }
  }

  void focusIsVisibleOnTheRelayArea() {
    ScriptedPlatform platform;
    TForm1 form;
    form.show();
    QVERIFY(QTest::qWaitForWindowActive(&form));
    form.Button30->setFocus();
    QTRY_VERIFY(form.Button30->hasFocus());
    // 3:1 is the WCAG minimum for parts of a user interface that are not text.
    QVERIFY(Contrast(FocusRing::kColor, PanelColor(form.Panel2)) >= 3.0);
    // Just outside the focused button, on the blue: the ring; the same place
    // beside a button without focus: the blue.
    const QImage area = form.Panel2->grab().toImage();
    const QRect focused = form.Button30->geometry();
    const QRect other = form.Button23->geometry();
    // Distance from the button's edge to a pixel of the ring: past the gap and into the stroke. A
    // gap of 2 and a width of 3 would give 2 + 1 + 1 = 4.
    const int outside = FocusRing::kGap + FocusRing::kWidth / 2 + 1;
    QCOMPARE(area.pixelColor(focused.left() + 20, focused.top() - outside), FocusRing::kColor);
    QCOMPARE(area.pixelColor(other.left() + 20, other.top() - outside), PanelColor(form.Panel2));
  }

  void screenReaderHearsLampsButtonsPortListAndStatus() {
    ScriptedPlatform platform;
    AddComPort(platform, 1, kCom1);
    AddComPort(platform, 2, 2);
    // The highest bit is the lowest relay: 0x80 is relay 1, so 0x08 is relay 5.
    platform.AnswerQueries(kCom1, {0x08, 0x00});  // relay 5 on
    TForm1 form;
    QStringList labels;
    for (const auto& [label, relation] :
         QAccessible::queryAccessibleInterface(form.ComboBox2)->relations(QAccessible::Label)) {
      labels << label->text(QAccessible::Name);
    }
    QCOMPARE(labels, QStringList{"Port"});
    QCOMPARE(Heard(form.Panel7, QAccessible::Name), QStringLiteral("Relay 5"));
    QCOMPARE(Heard(form.Panel7, QAccessible::Description), QStringLiteral("on"));
    QCOMPARE(Heard(form.Panel1, QAccessible::Description), QStringLiteral("off"));
    QCOMPARE(Heard(form.Button30, QAccessible::Description), QStringLiteral("Relay 5 is on"));
    // The status bar's name is what the announcement of a change says.
    QCOMPARE(Heard(form.Panel3, QAccessible::Name),
             QStringLiteral("Com Port is opened successfully. "
                            "USB Relay Board conected and ready for usage"));

    form.ComboBox2->setCurrentIndex(1);
    // Qt emits activated only for a choice by the user, not for setCurrentIndex, so the test emits
    // it itself.
    emit form.ComboBox2->activated(1);  // COM2 never answers
    // Relay 5 was on at COM1; that state must not be read out for another board.
    QCOMPARE(Heard(form.Panel7, QAccessible::Description), QStringLiteral("unknown"));
    QCOMPARE(Heard(form.Button30, QAccessible::Description), QStringLiteral("Relay 5 is unknown"));
    QCOMPARE(Heard(form.Panel3, QAccessible::Name),
             QStringLiteral("Com Port is opened successfully. USB Relay Board does not answer"));
    QVERIFY(Heard(form.Panel3, QAccessible::Description).endsWith(": the board did not answer"));
  }

  void statusReadableInAnyTheme_data() {
    QTest::addColumn<bool>("dark");
    QTest::newRow("light palette") << false;
    QTest::newRow("dark palette") << true;
  }
  void statusReadableInAnyTheme() {
    QFETCH(bool, dark);
    // The palette belongs to the whole application, so it is put back at the end, and it is set
    // before the forms that take their colours from it.
    const QPalette saved = QApplication::palette();
    if (dark) QApplication::setPalette(DarkPalette());
    // Lime (the board answers), yellow (silent), red (no port).
    for (const int outcome : {0, 1, 2}) {
      ScriptedPlatform platform;
      // Outcomes 0 and 1 have a port, and only 0 also has a board that answers.
      if (outcome < 2) AddComPort(platform, 1, kCom1);
      if (outcome == 0) platform.AnswerQueries(kCom1, {0x00, 0x00});
      TForm1 form;
      const QColor background = PanelColor(form.Panel3);
      // Makes sure that the case reached its intended colour before the contrast on it is
      // measured.
      QCOMPARE(background, (std::array{clLime, clYellow, clRed})[static_cast<std::size_t>(outcome)]);
      for (QLabel* label : {form.Label9, form.Label12}) {
        // Asks for the role the label really draws with, so a label that changes its role is still
        // measured correctly. 4.5:1 is the WCAG AA minimum for normal text.
        const double ratio = Contrast(label->palette().color(label->foregroundRole()), background);
        QVERIFY2(ratio >= 4.5, qPrintable(QStringLiteral("%1 on %2: %3:1")
                                              .arg(label->objectName(), background.name())
                                              .arg(ratio)));
      }
    }
    QApplication::setPalette(saved);
  }
};

int main(int argc, char** argv) {
  // Qt chooses its platform plugin while the application object is built, so this has to come
  // first.
  qputenv("QT_QPA_PLATFORM", "offscreen");
  RelayPanelApplication application(argc, argv);
  FormAccessTest test;
  return QTest::qExec(&test, argc, argv);
}

#include "form_access_test.moc"
