// The window end to end on real pseudo-terminals and the POSIX platform, with
// two boards played in lock-step by the test.
#include "form_fixture.h"
#include "pumped_board.h"
#include "relay_panel_application.h"
#include "serial_link.h"

#include <QTest>

using relaytest::Expected;
using relaytest::PumpedBoard;
using relaytest::Shown;

namespace {
relaysim::BoardModel BoardWith(const char* hex) {
  relay::RelayStates states{};
  relaysim::ParseStateHex(hex, states);
  return relaysim::BoardModel(states);
}
}  // namespace

class FormPtyTest : public QObject {
  Q_OBJECT

 private slots:
  void switchAndMoveBetweenBoards() {
    relaytest::TempPortsDir ports;
    PumpedBoard first(BoardWith("8000"));
    PumpedBoard second(BoardWith("8101"));
    ports.Link(1, first.SlavePath());
    ports.Link(3, second.SlavePath());
    relaytest::BoardPumpingPlatform platform({&first, &second});

    TForm1 form;
    QCOMPARE(form.ComboBox2->count(), 2);
    QCOMPARE(first.TakeReceived(), std::string("ask//ask//"));
    QCOMPARE(Shown(form), Expected(0x80, 0x00));
    QCOMPARE(form.Label12->text(), QStringLiteral("USB Relay Board conected and ready for usage"));
    QCOMPARE(PanelColor(form.Panel3), clLime);

    QTest::mouseClick(form.Button30, Qt::LeftButton);  // "Relay 5 ON"
    QCOMPARE(first.TakeReceived(), std::string("05+//"));
    QCOMPARE(first.Model().StatesText(), std::string("1000100000000000"));
    QCOMPARE(PanelColor(form.Panel7), clLime);

    form.ComboBox2->setCurrentIndex(1);
    emit form.ComboBox2->activated(1);
    QCOMPARE(second.TakeReceived(), std::string("ask//ask//"));
    QCOMPARE(Shown(form), Expected(0x81, 0x01));
    QCOMPARE(form.Label12->text(), QStringLiteral("USB Relay Board conected and ready for using"));

    QTest::mouseClick(form.Button40, Qt::LeftButton);  // ALL OFF reaches the second board
    QCOMPARE(second.TakeReceived(), std::string("off//"));
    QCOMPARE(first.TakeReceived(), std::string());
    QCOMPARE(second.Model().StatesText(), std::string(16, '0'));
    QVERIFY(form.close());
  }
};

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  RelayPanelApplication application(argc, argv);
  FormPtyTest test;
  return QTest::qExec(&test, argc, argv);
}

#include "form_pty_test.moc"
