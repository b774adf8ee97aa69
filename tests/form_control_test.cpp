// Relay switching, port selection and the state refresh, on the scripted
// platform.
#include "form_fixture.h"
#include "relay_panel_application.h"
#include "serial_link.h"

#include <QTest>

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <functional>

using relaytest::AddComPort;
using relaytest::CaptureStderr;
using relaytest::Expected;
using relaytest::ScriptedPlatform;
using relaytest::Shown;
using relaytest::ShownRelay;

namespace {
// The handle numbers reappear in the call log, where "Read 1 50" is a read on COM1.
constexpr relay::Handle kCom1 = 1;
constexpr relay::Handle kCom2 = 2;
using Calls = std::vector<std::string>;

// COM1 (answering all off unless told otherwise) and COM2, and the window.
struct Bench {
  // The ports and the answer are scripted before the window is made, because its constructor
  // already scans and queries them. An empty answer leaves COM1 silent.
  explicit Bench(std::vector<std::uint8_t> com1Answer = {0x00, 0x00}) {
    AddComPort(platform, 1, kCom1);
    AddComPort(platform, 2, kCom2);
    if (!com1Answer.empty()) platform.AnswerQueries(kCom1, com1Answer);
    form = std::make_unique<TForm1>();
    // From here on the log and the sent text hold only what the test itself causes.
    platform.TakeCalls();
    TakeSent(kCom1);  // the scan's and start-up's queries
    TakeSent(kCom2);
  }
  // Counts the reads since the last TakeCalls.
  long Reads() const {
    return std::count_if(platform.Calls().begin(), platform.Calls().end(),
                         [](const std::string& c) { return c.rfind("Read ", 0) == 0; });
  }
  // The platform keeps everything ever sent, so `seen` remembers per handle how much was already
  // taken. After "ask//" is taken the offset is 5; once "05+//" follows, the total is 10 and only
  // those last 5 characters come back. A handle not seen before starts at 0.
  std::string TakeSent(relay::Handle h) {
    std::string all = platform.Sent(h);
    std::string fresh = all.substr(seen[h]);
    seen[h] = all.size();
    return fresh;
  }
  // The user picks entry `index` of the port list.
  void Pick(int index) {
    // Setting the index does not emit activated in Qt; the second line stands in for the user's
    // click.
    form->ComboBox2->setCurrentIndex(index);
    emit form->ComboBox2->activated(index);
  }
  // Joins both status texts and the colour into one string, so that one comparison covers all
  // three and a failure prints them together.
  QString Status() const {
    const QColor c = PanelColor(form->Panel3);
    const QString color = c == clLime ? "lime" : c == clRed ? "red" : c == clYellow ? "yellow" : "other";
    return form->Label9->text() + "|" + form->Label12->text() + "|" + color;
  }

  // Declared before the form, so it is destroyed after it: the window can still give its port back
  // while it goes.
  ScriptedPlatform platform;
  std::unique_ptr<TForm1> form;
  std::map<relay::Handle, std::size_t> seen;
};

// After a change of port the text ends in "using", at start-up in "usage"; the two are different
// strings and the tests expect each in its place.
const QString kReadyAfterChange =
    "Com Port is opened successfully|USB Relay Board conected and ready for using|lime";
const QString kSilent = "Com Port is opened successfully|USB Relay Board does not answer|yellow";
// The blanks before the separators belong to the window's texts.
const QString kNotOpened =
    "Com Port is not opened |Still USB Relay Board is not connected |red";
}  // namespace

// A slot with a _data twin runs once for each row of that twin; QFETCH reads the row's columns by
// name.
class FormControlTest : public QObject {
  Q_OBJECT

 private slots:
  void eachToggleSwitchesItsOwnRelay() {
    for (const RelayRow& row : kRelayTable) {
      // A new window for each relay, so every row starts with all relays off.
      Bench bench;
      QPushButton* button = row.Button(*bench.form);
      const QString code = QString::fromStdString(relay::RelayCommandCode(row.relay));
      QCOMPARE(code.size(), 2);

      QTest::mouseClick(button, Qt::LeftButton);
      QCOMPARE(QString::fromStdString(bench.TakeSent(kCom1)), code + "+//");
      std::vector<ShownRelay> expected = Expected(0x00, 0x00);
      // The list counts from 0, the relays from 1. The caption names what the next press does, so
      // a relay that is on carries the OFF caption.
      expected[static_cast<std::size_t>(row.relay - 1)] = {OffCaption(row.relay), "on"};
      QCOMPARE(Shown(*bench.form), expected);

      QTest::mouseClick(button, Qt::LeftButton);
      QCOMPARE(QString::fromStdString(bench.TakeSent(kCom1)), code + "-//");
      QCOMPARE(Shown(*bench.form), Expected(0x00, 0x00));
      // One read for each of the two presses.
      QCOMPARE(bench.Reads(), 2L);
    }
  }

  void button27IsRelayEight() {
    Bench bench;
    // Button numbers do not follow relay numbers: Button23 is relay 1, Button30 is relay 5 and
    // Button27 is relay 8. The command, the caption and the lamp have to agree on 8.
    bench.form->Button27Click();
    QCOMPARE(bench.TakeSent(kCom1), std::string("08+//"));
    QCOMPARE(bench.form->Button27->text(), QStringLiteral("Relay 8 OFF"));
    QCOMPARE(PanelColor(bench.form->Panel10), clLime);
  }

  void allOnAndAllOffThenAToggle() {
    Bench bench;
    // One relay is already on, so a version that toggled each relay instead of sending the common
    // command would be noticed.
    bench.form->Button30Click();  // relay 5 already on: ALL ON still sends once
    bench.TakeSent(kCom1);
    bench.form->Button39Click();
    QCOMPARE(bench.TakeSent(kCom1), std::string("on//"));
    QCOMPARE(Shown(*bench.form), Expected(0xFF, 0xFF));
    // ALL ON has to update each relay's caption too: this press sends "-" only because relay 15
    // now counts as on.
    bench.form->Button36Click();  // relay 15
    QCOMPARE(bench.TakeSent(kCom1), std::string("15-//"));

    bench.form->Button40Click();
    QCOMPARE(bench.TakeSent(kCom1), std::string("off//"));
    QCOMPARE(Shown(*bench.form), Expected(0x00, 0x00));
    bench.form->Button23Click();
    QCOMPARE(bench.TakeSent(kCom1), std::string("01+//"));
  }

  void everyPressReadsOnceAndAnOddCaptionSendsNothing() {
    Bench bench;
    // The caption decides between on and off. A text that is neither sends no command and leaves
    // the lamps alone, but the press still reads once.
    bench.form->Button31->setText("Relay 12 on");  // neither caption, case differs
    const std::vector<ShownRelay> before = Shown(*bench.form);
    QTest::mouseClick(bench.form->Button31, Qt::LeftButton);
    QCOMPARE(bench.TakeSent(kCom1), std::string());
    QCOMPARE(Shown(*bench.form), before);
    QCOMPARE(bench.platform.Calls(), Calls{"Read 1 50"});

    QList<QPushButton*> all;
    for (const RelayRow& row : kRelayTable) all << row.Button(*bench.form);
    all << bench.form->Button39 << bench.form->Button40;
    for (QPushButton* button : all) {
      // Empties the log before each press, so the count below belongs to this button alone.
      bench.platform.TakeCalls();
      QTest::mouseClick(button, Qt::LeftButton);
      QVERIFY2(bench.Reads() == 1, qPrintable(button->objectName()));
      QCOMPARE(bench.platform.Calls().back(), std::string("Read 1 50"));
    }
  }

  // A press that sends nothing changes no indicator, and says why.
  void pressWithNothingSentChangesNothing() {
    // No COM1: no port is open. Then a device that stops taking characters.
    for (const bool opened : {false, true}) {
      ScriptedPlatform platform;
      if (opened) {
        platform.AddPort("COM1", kCom1);
        platform.AnswerQueries(kCom1, {0x00, 0x00});
      }
      TForm1 form;
      // Fails only after the window is up, so the start-up query still went through and the port
      // is held.
      if (opened) platform.FailTransmit(kCom1);
      const std::vector<ShownRelay> before = Shown(form);
      const QString portText = form.Label9->text();
      // Called as methods, so the single, ALL ON and ALL OFF handlers all run through the same
      // checks.
      for (auto press : {&TForm1::Button30Click, &TForm1::Button39Click, &TForm1::Button40Click}) {
        platform.TakeCalls();
        (form.*press)();
        QCOMPARE(Shown(form), before);
        // The read follows even when nothing was sent, and without an open port it is made on
        // handle -1.
        QCOMPARE(platform.Calls().back(), "Read " + std::to_string(opened ? kCom1 : -1) + " 50");
      }
      // The port's own text stays; the reason goes to the second label and the tooltip, and the
      // bar turns yellow whether or not a port is open.
      QCOMPARE(form.Label9->text(), portText);
      QVERIFY2(form.Label12->text().startsWith(QStringLiteral("COM1")) &&
                   form.Panel3->toolTip().endsWith(QStringLiteral("; nothing sent")),
               qPrintable(form.Label12->text() + " | " + form.Panel3->toolTip()));
      QCOMPARE(PanelColor(form.Panel3), clYellow);
    }
  }

  void startUpShowsTheBoardsRealStates_data() {
    QTest::addColumn<QByteArray>("answer");
    QTest::addColumn<QString>("status");
    QTest::addColumn<int>("byte0");
    QTest::addColumn<int>("byte1");
    // 0x81 is relays 1 and 8, and 0x01 in the second byte is relay 16.
    QTest::newRow("answers") << QByteArray("\x81\x01", 2)
                             << "Com Port is opened successfully|USB Relay Board conected and "
                                "ready for usage|lime" << 0x81 << 0x01;
    // No answer: nothing is known of the board's relays (byte0 -1).
    QTest::newRow("silent") << QByteArray() << kSilent << -1 << 0;
    // A full answer has two bytes; a single one counts as none, even though it could fill the
    // first eight lamps.
    QTest::newRow("one byte") << QByteArray("\xFF", 1) << kSilent << -1 << 0;
  }
  void startUpShowsTheBoardsRealStates() {
    QFETCH(QByteArray, answer);
    QFETCH(QString, status);
    QFETCH(int, byte0);
    QFETCH(int, byte1);
    ScriptedPlatform platform;
    AddComPort(platform, 1, kCom1);
    if (!answer.isEmpty()) platform.AnswerQueries(kCom1, {answer.begin(), answer.end()});
    // The buffer is shared and outlives a window. Filled with ones, it would light every lamp if
    // it were shown without a full answer.
    relay::ReplyBuffer.fill(0xFF);  // what an earlier read left behind is never shown
    TForm1 form;
    // A byte0 of -1 stands for "expect unknown", as no real byte can be negative.
    QCOMPARE(Shown(form), byte0 < 0 ? relaytest::AllUnknown()
                                     : Expected(static_cast<std::uint8_t>(byte0),
                                                static_cast<std::uint8_t>(byte1)));
    const QColor c = PanelColor(form.Panel3);
    QCOMPARE(form.Label9->text() + "|" + form.Label12->text() + "|" +
                 (c == clLime ? "lime" : c == clYellow ? "yellow" : "red"),
             status);
  }

  void selectionPausesThenClosesThenOpens() {
    Bench bench;
    bench.platform.AnswerQueries(kCom2, {0x81, 0x01});
    bench.Pick(1);  // "COM2  ->Relay Boad 2"
    // The order matters: the old port gets its own timeouts back while it is still open, and only
    // then is it closed. The new port's timeouts are read before they are changed, so that they
    // can be restored later. Drain comes before the query, so that old input is not taken for its
    // answer. The query goes out one character at a time.
    QCOMPARE(bench.platform.Calls(), (Calls{
        "Sleep 250",
        "SetTimeouts 1 read=0+0/byte write=0+0/byte vmin=1 vtime=5",
        "Close 1",
        "Open \\\\.\\COM2",
        "GetTimeouts 2",
        "SetTimeouts 2 read=20+0/byte write=0+0/byte vmin=0 vtime=0",
        "GetState 2 length=28",
        "BuildDcb 9600,N,8,1",
        "SetState 2 9600,N,8,1 binary",
        "Drain 2",
        "Transmit 2 a", "Transmit 2 s", "Transmit 2 k", "Transmit 2 /", "Transmit 2 /",
        "Read 2 50"}));
    QCOMPARE(Shown(*bench.form), Expected(0x81, 0x01));
    // Relays 1, 8 and 16 are on, so their buttons offer to switch them off; they are the first and
    // last bit of the first byte and the last bit of the second.
    QCOMPARE(bench.form->Button23->text(), QStringLiteral("Relay 1 OFF"));
    QCOMPARE(bench.form->Button27->text(), QStringLiteral("Relay 8 OFF"));
    QCOMPARE(bench.form->Button35->text(), QStringLiteral("Relay 16 OFF"));
    QCOMPARE(bench.Status(), kReadyAfterChange);
    // What was saved are the values COM2 had before the change, not those the panel set.
    QCOMPARE(relay::SavedTimeouts, ScriptedPlatform::kOwnTimeouts);
  }

  void reselectingTheOpenPortReopensIt() {
    Bench bench({0x80, 0x00});
    bench.Pick(0);
    // Picking the entry that is already current is not skipped: the port is closed first and then
    // opened again under the same handle.
    const Calls calls = bench.platform.Calls();
    QCOMPARE(calls[0], std::string("Sleep 250"));
    QCOMPARE(calls[2], std::string("Close 1"));
    QCOMPARE(calls[3], std::string("Open \\\\.\\COM1"));
    QVERIFY(bench.platform.IsOpen(kCom1));
    QCOMPARE(Shown(*bench.form), Expected(0x80, 0x00));
    QCOMPARE(bench.Status(), kReadyAfterChange);
  }

  void silentShortOrStaleAnswersShowUnknown_data() {
    QTest::addColumn<QByteArray>("stale");
    QTest::addColumn<QByteArray>("answer");
    QTest::newRow("silent") << QByteArray() << QByteArray();
    QTest::newRow("one byte") << QByteArray() << QByteArray("\xFF", 1);
    // Three bytes wait in the input before the query. Taken as an answer, the first two would show
    // all sixteen relays on.
    QTest::newRow("stale bytes, then silence") << QByteArray("\xFF\xFF\xFF") << QByteArray();
  }
  // The lamps never go on showing the previous board's relays.
  void silentShortOrStaleAnswersShowUnknown() {
    QFETCH(QByteArray, stale);
    QFETCH(QByteArray, answer);
    Bench bench;
    // With one relay lit, lamps that merely kept their old state would differ from the expected
    // unknown.
    bench.form->Button30Click();  // relay 5 on, as the user switched it
    bench.platform.QueueReply(kCom2, {stale.begin(), stale.end()});
    if (!answer.isEmpty()) bench.platform.AnswerQueries(kCom2, {answer.begin(), answer.end()});
    // Zeros would read as "all off", which is just as wrong here as the old states.
    relay::ReplyBuffer.fill(0);  // bit of relay 5 clear in whatever is left over

    bench.Pick(1);
    QCOMPARE(Shown(*bench.form), relaytest::AllUnknown());
    QCOMPARE(bench.Status(), kSilent);
  }

  // An unknown relay's button has its design caption, and a press works as
  // with it. On a board that does not answer, what was sent is shown as not
  // confirmed: on as lime hatched (its button then switches it off), off as
  // not known.
  void aPressOnAnUnknownRelaySwitchesItOn() {
    // The vector is spelled out because the default argument would make COM1 answer.
    Bench bench(std::vector<std::uint8_t>{});  // COM1 never answers
    QCOMPARE(Shown(*bench.form), relaytest::AllUnknown());
    QTest::mouseClick(bench.form->Button30, Qt::LeftButton);
    QCOMPARE(bench.TakeSent(kCom1), std::string("05+//"));
    // Only relay 5, at index 4, changes; the other relays stay unknown.
    std::vector<ShownRelay> expected = relaytest::AllUnknown();
    expected[4] = {OffCaption(5), "sent on"};
    QCOMPARE(Shown(*bench.form), expected);
    QCOMPARE(bench.form->Panel7->accessibleDescription(),
             QStringLiteral("sent on, not confirmed: the board does not answer"));
    QTest::mouseClick(bench.form->Button30, Qt::LeftButton);
    QCOMPARE(bench.TakeSent(kCom1), std::string("05-//"));
    // An unconfirmed "off" looks the same as never having known the state.
    QCOMPARE(Shown(*bench.form), relaytest::AllUnknown());
  }

  // A board that goes away shows red without a press (the panel watches its
  // port while idle), or on the press that finds it gone; the port is given
  // up, its relays are shown not known, and a press from then on changes
  // no indicator and says why nothing was sent.
  void lostBoardShowsAtOnce_data() {
    QTest::addColumn<bool>("pressFirst");
    QTest::newRow("while idle") << false;
    QTest::newRow("on a press") << true;
  }
  void lostBoardShowsAtOnce() {
    QFETCH(bool, pressFirst);
    Bench bench({0x81, 0x01});
    QCOMPARE(bench.Status(),
             QString("Com Port is opened successfully|USB Relay Board conected and ready for usage|lime"));
    const std::vector<ShownRelay> before = Shown(*bench.form);

    // The handle fails only from here on, so start-up has shown a working board first.
    bench.platform.Unplug(kCom1);
    if (pressFirst) bench.form->Button30Click();
    // Keeps the event loop running until the status matches or the wait runs out; in the idle row
    // nothing else gives the panel a chance to notice the loss.
    QTRY_COMPARE(bench.Status(), kNotOpened);
    // The panel's own record and the platform both have to say that the port is released.
    QVERIFY(!relay::PortHeld());
    QVERIFY(!bench.platform.IsOpen(kCom1));
    QCOMPARE(Shown(*bench.form), relaytest::AllUnknown());
    QVERIFY(Shown(*bench.form) != before);

    bench.platform.TakeCalls();
    // One single toggle and one common command, as both have to refuse without a port.
    bench.form->Button23Click();
    bench.form->Button39Click();
    QCOMPARE(Shown(*bench.form), relaytest::AllUnknown());
    QCOMPARE(bench.TakeSent(kCom1), std::string());
    // The first text still says that no port is open, the second now starts with COM1, and the
    // colour goes from red to yellow.
    QVERIFY2(bench.Status().startsWith("Com Port is not opened |COM1") &&
                 bench.Status().endsWith("; nothing sent|yellow"),
             qPrintable(bench.Status()));
  }

  // The status texts stay as they are; the reason, with the port and its
  // device, is the status bar's tooltip and accessible description, and a
  // failure's is one line on stderr.
  void statusBarSaysWhy() {
    const QString denied =
        "COM1 (/dev/ttyUSB0): permission denied: add yourself to the group dialout and log in again";
    {
      ScriptedPlatform platform;
      // The two failures come from different steps, opening and locking, and each has its own
      // sentence.
      platform.FailOpen("COM1", relay::LinkStep::Open, EACCES, "/dev/ttyUSB0");
      AddComPort(platform, 2, kCom2);
      platform.FailOpen("\\\\.\\COM2", relay::LinkStep::Lock, EWOULDBLOCK, "/dev/ttyACM0");
      // The window lives inside the lambda, so messages from its start-up and its end are both
      // captured.
      const QString stderrText = CaptureStderr([&] {
        TForm1 form;
        QCOMPARE(form.Label12->text(), QStringLiteral("Still USB Relay Board is not connected "));
        QCOMPARE(form.Panel3->toolTip(), denied);
        QCOMPARE(form.Panel3->accessibleDescription(), denied);

        // COM2 is the only entry in the list here, so it has index 0.
        form.ComboBox2->setCurrentIndex(0);
        emit form.ComboBox2->activated(0);
        QCOMPARE(form.Panel3->toolTip(), QStringLiteral("COM2 (/dev/ttyACM0): in use by another program"));
      });
      // Exactly one line for each failure, in the order they happened, each starting with the
      // program's name.
      QCOMPARE(stderrText, QString(program_invocation_short_name) + ": " + denied + "\n" +
                               program_invocation_short_name +
                               ": COM2 (/dev/ttyACM0): in use by another program\n");
    }
    {
      Bench silent(std::vector<std::uint8_t>{});
      QVERIFY(silent.form->Panel3->toolTip().startsWith("COM1"));
      QVERIFY2(silent.form->Panel3->toolTip().endsWith(": the board did not answer"),
               qPrintable(silent.form->Panel3->toolTip()));
      // The reason follows the latest event: the missing answer gives way to the lost board
      // without any press.
      silent.platform.Unplug(kCom1);
      QTRY_VERIFY(silent.form->Panel3->toolTip().endsWith(": the board went away (unplugged?)"));
    }
    Bench answering;
    QVERIFY2(answering.form->Panel3->toolTip().endsWith(": the board answered"),
             qPrintable(answering.form->Panel3->toolTip()));
  }

  void failedOpenShowsRedAndStillPauses() {
    // The second pass has no open port; the pause, the restoring of timeouts and the close are
    // expected all the same, on the invalid handle.
    for (const bool com1Opened : {true, false}) {
      ScriptedPlatform platform;
      if (com1Opened) {
        AddComPort(platform, 1, kCom1);
        platform.AnswerQueries(kCom1, {0x00, 0x00});
      }
      AddComPort(platform, 2, kCom2);
      TForm1 form;
      form.Button30Click();  // relay 5 on
      // The list was filled at start-up and still offers COM2, so the pick reaches a port that no
      // longer opens.
      platform.RemovePort("\\\\.\\COM2");  // gone since the scan
      relay::ReplyBuffer.fill(0);
      platform.TakeCalls();

      // COM2 is the last entry in both passes: index 1 beside COM1, index 0 alone.
      form.ComboBox2->setCurrentIndex(form.ComboBox2->count() - 1);
      emit form.ComboBox2->activated(form.ComboBox2->currentIndex());

      const Calls calls = platform.Calls();
      const std::string held = std::to_string(com1Opened ? kCom1 : relay::kInvalidHandle);
      QCOMPARE(calls[0], std::string("Sleep 250"));
      // "SetTimeouts " has 12 characters; the cut keeps the name and the handle and leaves the
      // timeout values out of the comparison.
      QCOMPARE(calls[1].substr(0, 12 + held.size()), "SetTimeouts " + held);
      QCOMPARE(calls[2], "Close " + held);
      QCOMPARE(calls[3], std::string("Open \\\\.\\COM2"));
      QVERIFY(!platform.IsOpen(kCom1));
      // The old port is closed and the new one failed, so no handle may remain that a later press
      // could write to.
      QCOMPARE(relay::PortHandle, relay::kInvalidHandle);
      QCOMPARE(Shown(form), relaytest::AllUnknown());  // not the previous board's relays
      const QColor c = PanelColor(form.Panel3);
      QCOMPARE(form.Label9->text() + "|" + form.Label12->text() + "|" + (c == clRed ? "red" : "?"),
               kNotOpened);
    }
  }
};

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  RelayPanelApplication application(argc, argv);
  FormControlTest test;
  // qExec returns 0 only if no test failed, and that becomes the exit code.
  return QTest::qExec(&test, argc, argv);
}

#include "form_control_test.moc"
