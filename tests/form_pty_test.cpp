// The window end to end on real pseudo-terminals and the POSIX platform, with
// two boards played in lock-step by the test.
#include "built_path.h"
#include "child_process.h"
#include "form_fixture.h"
#include "pumped_board.h"
#include "relay_panel_application.h"
#include "serial_link.h"

#include <QTest>


#include <unistd.h>

#include <filesystem>
#include <fstream>

using relaytest::Expected;
using relaytest::BoardWith;
using relaytest::PumpedBoard;
using relaytest::Shown;

namespace {
QStringList Entries(const TForm1& form) {
  QStringList items;
  for (int i = 0; i < form.ComboBox2->count(); ++i) items << form.ComboBox2->itemText(i);
  return items;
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

  // The configuration of the board at the held port: names in tooltips and
  // descriptions, the interlock and max_on obeyed, ALL ON refused with the
  // reason where an interlock would break.
  void configuredNamesAndRulesHold() {
    relaytest::TempPortsDir ports;
    PumpedBoard board(BoardWith("1000"));  // relay 4 on
    ports.Link(1, board.SlavePath());
    std::ofstream(ports.Root() + "/relaypanel/boards.toml")
        << "[board.bench]\nport = \"COM1\"\n[board.bench.relay.5]\nname = \"Garage door\"\n"
           "[board.bench.relay.6]\nmax_on = \"1s\"\n"
           "[[board.bench.interlock]]\nrelays = [3, 4]\ndead_time = \"3s\"\n";
    relaytest::BoardPumpingPlatform platform({&board});
    TForm1 form;
    QCOMPARE(board.TakeReceived(), std::string("ask//"));
    QCOMPARE(form.Button30->text(), QStringLiteral("Relay 5 ON"));  // captions stay
    QCOMPARE(form.Button30->toolTip(), QStringLiteral("Relay 5: Garage door"));
    QCOMPARE(form.Panel7->toolTip(), QStringLiteral("Relay 5: Garage door"));
    QCOMPARE(form.Panel7->accessibleDescription(), QStringLiteral("Relay 5: Garage door is off"));
    QCOMPARE(form.Button30->accessibleDescription(), QStringLiteral("Relay 5: Garage door is off"));
    QCOMPARE(form.Button23->toolTip(), QString());
    QCOMPARE(form.Panel1->accessibleDescription(), QStringLiteral("off"));

    // Relay 3 on: relay 4 goes off first, its lamp with it; the window goes
    // on during the dead time, and a press made meanwhile waits its turn.
    QTest::mouseClick(form.Button25, Qt::LeftButton);
    QCOMPARE(board.TakeReceived(), std::string("ask//04-//"));
    QCOMPARE(PanelColor(form.Panel6), clBtnFace());
    QCOMPARE(PanelColor(form.Panel5), clBtnFace());
    QTest::mouseClick(form.Button30, Qt::LeftButton);  // "Relay 5 ON"
    QCOMPARE(board.Received(), std::string());
    QTRY_COMPARE_WITH_TIMEOUT(board.Received(), std::string("03+//05+//"), 10000);
    board.TakeReceived();
    QCOMPARE(board.Model().StatesText(), std::string("0010100000000000"));
    QCOMPARE(PanelColor(form.Panel5), clLime);
    QCOMPARE(PanelColor(form.Panel7), clLime);

    QTest::mouseClick(form.Button39, Qt::LeftButton);  // ALL ON
    QCOMPARE(board.TakeReceived(), std::string());
    const QString refused = QString::fromStdString(
        "COM1 (" + board.SlavePath() +
        "): all on is refused: relays 3 and 4 are interlocked (at most one of them may be on); nothing sent");
    QCOMPARE(form.Panel3->toolTip(), refused);
    QCOMPARE(form.Panel3->accessibleDescription(), refused);
    // Said in the window itself, in yellow, until a press is carried out.
    QVERIFY2(form.Label12->text().startsWith(QStringLiteral("Refused: all on is refused: relays 3 and 4")),
             qPrintable(form.Label12->text()));
    QCOMPARE(PanelColor(form.Panel3), clYellow);

    // Relay 6 goes off by itself once it has been on for its max_on.
    QTest::mouseClick(form.Button29, Qt::LeftButton);
    QCOMPARE(board.TakeReceived(), std::string("06+//"));
    QCOMPARE(form.Label12->text(), QStringLiteral("USB Relay Board conected and ready for usage"));
    QCOMPARE(PanelColor(form.Panel3), clLime);
    QCOMPARE(PanelColor(form.Panel8), clLime);
    QTRY_COMPARE_WITH_TIMEOUT(board.Received(), std::string("06-//"), 10000);
    QCOMPARE(PanelColor(form.Panel8), clBtnFace());
    QCOMPARE(board.Model().StatesText(), std::string("0010100000000000"));
    QVERIFY(form.close());
  }

  // A board with scenes: a row of their buttons below the notebook (the
  // window grows by it), each press one planned request under the
  // interlock; a board without scenes: the window as designed.
  void scenesOfTheHeldBoard() {
    relaytest::TempPortsDir ports;
    PumpedBoard bench(BoardWith("1000"));  // relay 4 on
    PumpedBoard plain(BoardWith("0000"));
    ports.Link(1, bench.SlavePath());
    ports.Link(3, plain.SlavePath());
    std::ofstream(ports.Root() + "/relaypanel/boards.toml")
        << "[board.bench]\nport = \"COM1\"\n[board.bench.relay.5]\nname = \"Garage door\"\n"
           "[[board.bench.interlock]]\nrelays = [3, 4]\n"
           "[board.bench.scene.Evening]\non = [3, \"Garage door\"]\noff = [16]\n"
           "[board.bench.scene.Night]\noff = [3, 5]\n";
    relaytest::BoardPumpingPlatform platform({&bench, &plain});
    TForm1 form;
    QCOMPARE(bench.TakeReceived(), std::string("ask//"));
    plain.TakeReceived();
    const QList<QPushButton*> scenes = form.findChildren<QPushButton*>(QStringLiteral("Scene"));
    QCOMPARE(scenes.size(), 2);
    QCOMPARE(scenes[0]->text(), QStringLiteral("Evening"));
    QCOMPARE(scenes[1]->accessibleName(), QStringLiteral("Scene Night"));
    QCOMPARE(form.size(), QSize(385, 472 + 33));
    QCOMPARE(form.Panel3->geometry().bottom() + 1, form.height());  // the status bar still at the bottom

    QTest::mouseClick(scenes[0], Qt::LeftButton);
    // The interlock needs the states first, as any press of relay 3 does;
    // relay 16, off already, gets no command.
    QCOMPARE(bench.TakeReceived(), std::string("ask//04-//03+//05+//"));
    QCOMPARE(bench.Model().StatesText(), std::string("0010100000000000"));
    QCOMPARE(PanelColor(form.Panel5), clLime);   // relay 3's lamp
    QCOMPARE(PanelColor(form.Panel6), clBtnFace());  // relay 4's

    form.ComboBox2->setCurrentIndex(1);
    emit form.ComboBox2->activated(1);
    QCOMPARE(form.findChildren<QPushButton*>(QStringLiteral("Scene")).size(), 0);
    QCOMPARE(form.size(), QSize(385, 472));
    QCOMPARE(form.Panel3->geometry().bottom() + 1, form.height());
    QVERIFY(form.close());
  }

  // A file with a fault, or one that cannot be read: the interlocks it may
  // hold are not known, so the panel switches relays off but none on, and
  // says why.
  // Said in the window, not only its tooltip.
  void aConfigurationItCannotUseSwitchesNothingOn() {
    struct Case {
      const char* what;
      bool unsearchable;  // boards.toml leads into a folder that may not be searched
      std::string reason;  // after the configuration's path
    };
    const Case cases[] = {
        {"broken", false, ":5: board.bench.interlock.dead_time: a duration such as 500ms, 2s, 30m or 2h"},
        {"unsearchable", true, ": cannot look at it: Permission denied"},
    };
    for (const Case& c : cases) {
      if (c.unsearchable && ::geteuid() == 0) continue;  // root searches any folder
      relaytest::TempPortsDir ports;
      PumpedBoard board(BoardWith("0000"));
      ports.Link(1, board.SlavePath());
      const std::string path = ports.Root() + "/relaypanel/boards.toml";
      const std::string text = "[board.bench]\nport = \"COM1\"\n[[board.bench.interlock]]\nrelays = [3, 4]\n";
      const std::string hidden = ports.Root() + "/private";
      // Searchable again at the end, so that the folder can be removed.
      struct Reopen {
        std::string folder;
        ~Reopen() {
          std::error_code ignored;
          std::filesystem::permissions(folder, std::filesystem::perms::owner_all, ignored);
        }
      } reopen{hidden};
      if (c.unsearchable) {
        std::filesystem::create_directory(hidden);
        std::ofstream(hidden + "/boards.toml") << text;
        std::filesystem::create_symlink(hidden + "/boards.toml", path);
        std::filesystem::permissions(hidden, std::filesystem::perms::none);
      } else {
        std::ofstream(path) << text << "dead_time = \"soon\"\n";
      }
      relaytest::BoardPumpingPlatform platform({&board});
      TForm1 form;
      // Said in the status line itself, in yellow, from the start.
      QVERIFY2(form.Label12->text().startsWith(QStringLiteral("The configuration is not used")),
               qPrintable(form.Label12->text()));
      QCOMPARE(PanelColor(form.Panel3), clYellow);
      QVERIFY2(form.Panel3->toolTip().endsWith(
                   QString::fromStdString("\nThe configuration is not used, and no relay is switched on: " + path + c.reason)),
               qPrintable(form.Panel3->toolTip()));
      board.TakeReceived();
      QTest::mouseClick(form.Button39, Qt::LeftButton);  // ALL ON
      QTest::mouseClick(form.Button30, Qt::LeftButton);  // relay 5 on
      QCOMPARE(board.TakeReceived(), std::string());
      QVERIFY2(form.Panel3->toolTip().contains("nothing is switched on while the interlocks are not known"),
               qPrintable(form.Panel3->toolTip()));
      QVERIFY2(form.Label12->text().startsWith(QStringLiteral("Refused: ")), qPrintable(form.Label12->text()));
      QTest::mouseClick(form.Button40, Qt::LeftButton);  // ALL OFF
      QCOMPARE(board.TakeReceived(), std::string("off//"));
      QVERIFY2(form.Label12->text().startsWith(QStringLiteral("The configuration is not used")),
               qPrintable(form.Label12->text()));
      QVERIFY(form.close());
    }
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
    // Its relays are not known any more, and its entry stays selected, marked.
    QCOMPARE(Shown(form), relaytest::AllUnknown());
    QVERIFY(Shown(form) != shown);
    QCOMPARE(form.ComboBox2->currentText(), QStringLiteral("COM1  ->Relay Boad 1 (not there)"));
    // A press says why nothing happens.
    QTest::mouseClick(form.Button30, Qt::LeftButton);
    QCOMPARE(Shown(form), relaytest::AllUnknown());
    QVERIFY2(form.Label12->text().startsWith(QStringLiteral("COM1 (")) &&
                 form.Panel3->toolTip().endsWith(QStringLiteral("; nothing sent")),
             qPrintable(form.Label12->text() + " | " + form.Panel3->toolTip()));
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
    QTRY_COMPARE(Entries(form), QStringList{"COM1  ->Relay Boad 1 (not there)"});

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
    // Ten times the 20 ms an answer may take: late however busy the machine.
    relaytest::ChildProcess sim({RELAYBOARD_SIM, "--link", link, "--state", "8101", "--delay", "200",
                                 "--log", ports.Root() + "/received"},
                                {}, io);
    QVERIFY2(relaytest::WaitForPath(link, std::chrono::seconds(30)),
             "the simulated board did not start");
    relay::SetPlatform(nullptr);
    relay::ResetLinkState();

    TForm1 form;
    QCOMPARE(Shown(form), relaytest::AllUnknown());
    QCOMPARE(form.Label12->text(), QStringLiteral("USB Relay Board does not answer"));

    // Picked again once the start-up query's late answer has arrived.
    QTRY_VERIFY_WITH_TIMEOUT(relaytest::FileText(ports.Root() + "/received").find("! answered late") !=
                                 std::string::npos,
                             10000);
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
