// The window end to end on real pseudo-terminals and the POSIX platform, with
// two boards played in lock-step by the test.
#include "child_process.h"
#include "form_fixture.h"
#include "pumped_board.h"
#include "relay_panel_application.h"
#include "serial_link.h"

#include <QTest>


#include <filesystem>

using relaytest::Expected;
using relaytest::PumpedBoard;
using relaytest::Shown;

namespace {
QStringList Entries(const TForm1& form) {
  QStringList items;
  for (int i = 0; i < form.ComboBox2->count(); ++i) items << form.ComboBox2->itemText(i);
  return items;
}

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
    // The scan's probe of COM1 got a whole answer: that is the start-up state.
    QCOMPARE(first.TakeReceived(), std::string("ask//"));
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

  // The cable pulled while the panel is idle: the status bar turns red by
  // itself, and the port is given up.
  void unpluggedBoardShowsWithoutAPress() {
    relaytest::TempPortsDir ports;
    PumpedBoard board(BoardWith("8101"));
    ports.Link(1, board.SlavePath());
    relaytest::BoardPumpingPlatform platform({&board});
    TForm1 form;
    QCOMPARE(PanelColor(form.Panel3), clLime);
    const auto shown = Shown(form);

    board.Unplug();
    QTRY_COMPARE(form.Label12->text(), QStringLiteral("Still USB Relay Board is not connected "));
    QCOMPARE(form.Label9->text(), QStringLiteral("Com Port is not opened "));
    QCOMPARE(PanelColor(form.Panel3), clRed);
    QVERIFY(!relay::PortHeld());
    QTest::mouseClick(form.Button30, Qt::LeftButton);
    QCOMPARE(Shown(form), shown);
  }

  // Boards linked into the ports directory while the panel runs appear in
  // the list (probed as the scan does, numbered with the next free number),
  // and go when their link goes; the held board is never probed.
  void boardsComeAndGo() {
    relaytest::TempPortsDir ports;
    PumpedBoard first(BoardWith("8000"));
    PumpedBoard second(BoardWith("8101"));
    ports.Link(1, first.SlavePath());
    relaytest::BoardPumpingPlatform platform({&first, &second});
    TForm1 form;
    QCOMPARE(first.TakeReceived(), std::string("ask//"));

    ports.Link(3, second.SlavePath());
    QTRY_COMPARE(Entries(form), (QStringList{"COM1  ->Relay Boad 1", "COM3  ->Relay Boad 2"}));
    QCOMPARE(second.TakeReceived(), std::string("ask//"));
    QCOMPARE(first.TakeReceived(), std::string());  // the held port is never probed
    QTest::mouseClick(form.Button30, Qt::LeftButton);
    QCOMPARE(first.TakeReceived(), std::string("05+//"));  // COM1 is held as before

    form.ComboBox2->setCurrentIndex(1);
    emit form.ComboBox2->activated(1);
    QCOMPARE(Shown(form), Expected(0x81, 0x01));
    std::filesystem::remove(ports.Ports() + "/com1");
    QTRY_COMPARE(Entries(form), QStringList{"COM3  ->Relay Boad 2"});
    ports.Link(2, first.SlavePath());
    QTRY_COMPARE(Entries(form), (QStringList{"COM2  ->Relay Boad 1", "COM3  ->Relay Boad 2"}));
    QCOMPARE(form.ComboBox2->currentText(), QStringLiteral("COM3  ->Relay Boad 2"));
  }

  // A board pulled out and plugged back in (here: a new board at the same
  // link) is taken back, as after a pick.
  void aBoardThatComesBackIsTakenBack() {
    relaytest::TempPortsDir ports;
    PumpedBoard first(BoardWith("8000"));
    PumpedBoard again(BoardWith("0001"));
    ports.Link(1, first.SlavePath());
    relaytest::BoardPumpingPlatform platform({&first, &again});
    TForm1 form;
    QCOMPARE(PanelColor(form.Panel3), clLime);

    first.Unplug();
    std::filesystem::remove(ports.Ports() + "/com1");
    QTRY_COMPARE(PanelColor(form.Panel3), clRed);
    QTRY_COMPARE(Entries(form), QStringList{});

    ports.Link(1, again.SlavePath());
    QTRY_COMPARE(form.Label12->text(), QStringLiteral("USB Relay Board conected and ready for using"));
    QCOMPARE(PanelColor(form.Panel3), clLime);
    QCOMPARE(Entries(form), QStringList{"COM1  ->Relay Boad 1"});
    QCOMPARE(Shown(form), Expected(0x00, 0x01));
    QCOMPARE(again.TakeReceived(), std::string("ask//"));
    QVERIFY(relay::PortHeld());
  }

  // A board that answers 30 ms late, after the 20 ms read window: its answer
  // to the scan's probe arrives after start-up has begun its own query, and
  // must not be shown as the answer to it.
  void aLateAnswerIsNeverTakenForALaterQuery() {
    relaytest::TempPortsDir ports;
    const std::string link = ports.Ports() + "/com1";
    relaytest::ChildIo io;
    io.stdinPipe = true;
    io.stdoutPath = ports.Root() + "/states";
    relaytest::ChildProcess sim({RELAYBOARD_SIM, "--link", link, "--state", "8101", "--delay", "30",
                                 "--log", ports.Root() + "/received"},
                                {}, io);
    QVERIFY2(relaytest::WaitForPath(link, std::chrono::seconds(30)),
             "the simulated board did not start");
    relay::SetPlatform(nullptr);
    relay::ResetLinkState();

    TForm1 form;
    QCOMPARE(Shown(form), relaytest::AllUnknown());
    QCOMPARE(form.Label12->text(), QStringLiteral("USB Relay Board does not answer"));

    // Picked again: the start-up query's late answer has long arrived.
    emit form.ComboBox2->activated(0);
    QCOMPARE(Shown(form), relaytest::AllUnknown());
    QCOMPARE(form.Label12->text(), QStringLiteral("USB Relay Board does not answer"));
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
