// Every platform failure reaches the person with its reason: the same
// sentence in the panel's status tooltip and in what relayctl prints
// ("relayctl: " + the session's failure), never "no failure" nor a success
// text. Each row makes one platform call fail on COM1.
#include "board_session.h"
#include "form_fixture.h"
#include "pty_pair.h"
#include "relay_panel_application.h"

#include <QTest>

#include <cerrno>

using relaytest::AddComPort;
using relaytest::ScriptedPlatform;

namespace {
constexpr relay::Handle kCom1 = 1;
// The ports directory maps COM1 to a device that exists, so that its path
// resolves; the scripted platform opens nothing.
const std::string kDevice = "/dev/null";

struct Row {
  const char* call;  // made to fail, see ScriptedPlatform::FailCall
  int error;         // 0: the platform records nothing itself
  bool portKept;     // the port stays held (the board is then asked)
  QString sentence;
};

const Row kRows[] = {
    {"GetTimeouts", EIO, false, "COM1 (/dev/null): the board went away (unplugged?)"},
    {"GetTimeouts", EINVAL, false,
     "COM1 (/dev/null): its settings cannot be changed: Invalid argument"},
    {"SetTimeouts", ENOTTY, false,
     "COM1 (/dev/null): its settings cannot be changed: Inappropriate ioctl for device"},
    {"GetTimeouts", 0, false, "COM1 (/dev/null): its settings cannot be changed: no reason given"},
    {"GetState", EINVAL, false, "COM1 (/dev/null): its line settings cannot be set: Invalid argument"},
    {"SetState", EINVAL, false, "COM1 (/dev/null): its line settings cannot be set: Invalid argument"},
    {"Transmit", ETIMEDOUT, true,
     "COM1 (/dev/null): it takes nothing more: its output does not drain"},
    {"Read", ENXIO, true, "COM1 (/dev/null): reading failed: No such device or address"},
};

// COM1 in a ports directory of its own, answering queries, with the row's
// call failing.
struct FaultyCom1 {
  relaytest::TempPortsDir ports;
  ScriptedPlatform platform;
  explicit FaultyCom1(const Row& row) {
    ports.Link(1, kDevice);
    AddComPort(platform, 1, kCom1);
    platform.AnswerQueries(kCom1, {0x80, 0x01});
    if (row.error == 0) {
      platform.FailGetTimeouts(kCom1);  // fails without a word
    } else {
      platform.FailCall(kCom1, row.call, row.error, kDevice);
    }
  }
};
}  // namespace

class FailureReasonsTest : public QObject {
  Q_OBJECT

 private slots:
  void thePanelSaysWhy() {
    for (const Row& row : kRows) {
      const FaultyCom1 com1(row);
      TForm1 form;
      const QString why = form.Panel3->toolTip();
      QVERIFY2(why == row.sentence, qPrintable(QString(row.call) + ": " + why));
      QCOMPARE(PanelColor(form.Panel3), row.portKept ? clYellow : clRed);
    }
  }

  void relayctlSaysWhy() {
    for (const Row& row : kRows) {
      const FaultyCom1 com1(row);
      relay::BoardSession board("COM1");
      const bool opened = board.Open();
      QCOMPARE(opened, row.portKept);
      if (opened) {
        const relay::AskResult asked = board.Ask(2);
        QVERIFY2(asked.portFailed(), row.call);  // exit 3, not "did not answer"
      }
      const QString why = QString::fromStdString(board.DescribeFailure());
      QVERIFY2(why == row.sentence, qPrintable(QString(row.call) + ": " + why));
    }
  }
};

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  RelayPanelApplication application(argc, argv);
  FailureReasonsTest test;
  return QTest::qExec(&test, argc, argv);
}

#include "failure_reasons_test.moc"
