// The window, the port scan and start-up/shut-down, on the scripted platform.
#include "error_display.h"
#include "form_fixture.h"
#include "relay_panel_application.h"
#include "serial_link.h"

#include <QSignalSpy>
#include <QTest>
#include <QTimer>

#include <algorithm>

using relaytest::AddComPort;
using relaytest::CallsFor;
using relaytest::ScriptedPlatform;

namespace {
// Builds the real window on a scripted platform and compares what it shows, which calls it makes
// on the ports and what it leaves behind at close. Tests that need ports add them before
// constructing TForm1, because the scan and the opening of COM1 run inside its constructor.
// Results are then read from the widgets, from the platform's call log and from the link's globals
// such as PortHandle. In each test the platform is declared before the window, so the window is
// destroyed first. Handle 11 marks COM1 where a test must tell it apart from the probed ports.
constexpr relay::Handle kCom1 = 11;

// Matches whole strings, so the blanks that pad a device name count: "Open \\.\COM7  " is found
// only with both trailing blanks.
bool Contains(const std::vector<std::string>& calls, const std::string& call) {
  return std::find(calls.begin(), calls.end(), call) != calls.end();
}

QStringList Entries(const QComboBox& box) {
  QStringList items;
  for (int i = 0; i < box.count(); ++i) items << box.itemText(i);
  return items;
}
}  // namespace

// Qt Test runs each private slot as a test. A slot with a partner ending in _data runs once per
// row of that partner's table, and QFETCH reads the columns by name, so names and types must agree
// in both.
class FormWindowTest : public QObject {
  Q_OBJECT

 private slots:
  void windowDesign() {
    ScriptedPlatform platform;
    TForm1 form;
    // Constructing the window also sets the global Form1.
    QCOMPARE(Form1, &form);
    QCOMPARE(form.windowTitle(), QStringLiteral("Velmora Duvad Irivuzo 2 - ver1.0 / 9600"));
    QCOMPARE(form.size(), QSize(385, 472));
    QCOMPARE(form.TabbedNotebook1->count(), 1);
    QCOMPARE(form.TabbedNotebook1->tabText(0), QStringLiteral("Control Mode"));
    QCOMPARE(form.GroupBox2->title(), QStringLiteral("Relays"));
    QCOMPARE(form.Button39->text(), QStringLiteral("ALL ON"));
    QCOMPARE(form.Button40->text(), QStringLiteral("ALL OFF"));
    // The status bar ends exactly at the window's lower edge: 431 + 41 = 472.
    QCOMPARE(form.Panel3->geometry(), QRect(0, 431, 385, 41));
    QVERIFY(!form.ComboBox2->isEditable());
    QCOMPARE(PanelColor(form.Panel2), clBackground);
    const QList<QSize> iconSizes = form.windowIcon().availableSizes();
    QVERIFY2(iconSizes.contains(QSize(128, 128)), "the 128 x 128 application icon");

    // Focus: the tab, the buttons in number order, then the port selector.
    QStringList order;
    // Number order is not relay order: Button27 switches relay 8 and Button30 relay 5, so focus
    // goes down the left column by relay as 1 to 4, then 8 to 5.
    for (int n = 23; n <= 40; ++n) order << QStringLiteral("Button%1").arg(n);
    order << QStringLiteral("ComboBox2");
    form.show();
    // Until the window is active, focusWidget() may be null and the key clicks below would have no
    // target.
    QVERIFY(QTest::qWaitForWindowActive(&form));
    form.TabbedNotebook1->tabBar()->setFocus();
    for (const QString& name : order) {
      QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
      QCOMPARE(QApplication::focusWidget()->objectName(), name);
    }
    // One more Tab after the port selector wraps round to the tab bar, so the order is a closed
    // ring of twenty stops.
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    QCOMPARE(QApplication::focusWidget(), form.TabbedNotebook1->tabBar());
  }

  void relayTableAgainstWindow() {
    // The design's binding, written out: button, indicator, command code and
    // where the relay sits in the state answer.
    struct Binding {
      const char* button;
      const char* indicator;
      const char* code;
      int statusByte;
      unsigned mask;
    };
    // Relay n sits in byte (n-1)/8 under mask 0x80 >> (n-1)%8. For relay 11 that is byte 1 and
    // 0x80 >> 2 = 0x20.
    const Binding bindings[16] = {
        {"Button23", "Panel1", "01", 0, 0x80},  {"Button24", "Panel4", "02", 0, 0x40},
        {"Button25", "Panel5", "03", 0, 0x20},  {"Button26", "Panel6", "04", 0, 0x10},
        {"Button30", "Panel7", "05", 0, 0x08},  {"Button29", "Panel8", "06", 0, 0x04},
        {"Button28", "Panel9", "07", 0, 0x02},  {"Button27", "Panel10", "08", 0, 0x01},
        {"Button34", "Panel11", "09", 1, 0x80}, {"Button33", "Panel12", "10", 1, 0x40},
        {"Button32", "Panel13", "11", 1, 0x20}, {"Button31", "Panel14", "12", 1, 0x10},
        {"Button38", "Panel15", "13", 1, 0x08}, {"Button37", "Panel16", "14", 1, 0x04},
        {"Button36", "Panel17", "15", 1, 0x02}, {"Button35", "Panel18", "16", 1, 0x01},
    };
    ScriptedPlatform platform;
    TForm1 form;
    QCOMPARE(kRelayTable.size(), std::size(bindings));
    for (const RelayRow& row : kRelayTable) {
      const int n = row.relay;
      const Binding& b = bindings[n - 1];
      QCOMPARE(row.Button(form)->objectName(), QString(b.button));
      QCOMPARE(row.Indicator(form)->objectName(), QString(b.indicator));
      QCOMPARE(QString(row.commandCode), QString(b.code));
      QCOMPARE(row.statusByte, b.statusByte);
      QCOMPARE(unsigned{row.statusMask}, b.mask);
      // Relay 9 gets row 7, level with relay 8 at top 24 + 32 * 7 = 248; relay 16 gets row 0,
      // level with relay 1 at 24.
      const int rowIndex = n <= 8 ? n - 1 : 16 - n;  // the right column runs upwards
      const int top = 24 + 32 * rowIndex;
      const bool left = n <= 8;
      QPushButton* button = row.Button(form);
      QFrame* indicator = row.Indicator(form);
      QCOMPARE(button->parentWidget(), form.Panel2);
      QCOMPARE(indicator->parentWidget(), form.Panel2);
      // The columns mirror each other, with the lamps on the inside. Button and lamp share one
      // pixel column: on the left the button covers x 16 to 96 and the lamp starts at 96.
      QCOMPARE(button->geometry(), QRect(left ? 16 : 248, top, 81, 25));
      QCOMPARE(indicator->geometry(), QRect(left ? 96 : 216, top, 33, 25));
      QCOMPARE(button->text(), OnCaption(n));
    }
    // No board: nothing is known, every button has its design caption.
    QCOMPARE(relaytest::Shown(form), relaytest::AllUnknown());
    // The bindings that do not follow the numbers.
    QCOMPARE(RowOfButton(form, form.Button30).relay, 5);
    QCOMPARE(RowOfButton(form, form.Button27).relay, 8);
    QCOMPARE(RowOfButton(form, form.Button35).relay, 16);
    // The table is indexed from zero, so entry 4 is relay 5.
    QCOMPARE(kRelayTable[4].Indicator(form)->objectName(), QStringLiteral("Panel7"));
  }

  void scanListsPortsThatOpenInOrder() {
    ScriptedPlatform platform;
    AddComPort(platform, 3, 3);
    AddComPort(platform, 12, 12);
    AddComPort(platform, 123, 123);
    // This port would open if asked, so its absence from the list shows that the scan stops at
    // 998.
    AddComPort(platform, 999, 999);  // never tried
    TForm1 form;

    // The number is padded to three places, which puts the arrow at the same offset in every
    // entry. The last number counts the ports found and is not the port's own.
    QCOMPARE(Entries(*form.ComboBox2),
             (QStringList{"COM3  ->Relay Boad 1", "COM12 ->Relay Boad 2", "COM123->Relay Boad 3"}));
    QCOMPARE(form.ComboBox2->currentIndex(), 0);
    const auto& calls = platform.Calls();
    QVERIFY(Contains(calls, "Open \\\\.\\COM7  "));
    QVERIFY(Contains(calls, "Open \\\\.\\COM998"));
    QVERIFY(!Contains(calls, "Open \\\\.\\COM999"));
    // Start-up opens plain "COM1", which lacks the prefix, so only the scan's attempts are
    // counted: one for each of 1 to 998.
    QCOMPARE(std::count_if(calls.begin(), calls.end(),
                           [](const std::string& c) { return c.rfind("Open \\\\.\\COM", 0) == 0; }),
             998L);
    QVERIFY2(!Contains(calls, "Sleep 250"), "selecting from code runs no change handler");

    // Each probed port: configured, asked, read once, time-outs back, closed.
    for (const relay::Handle h : {3, 12, 123}) {
      QCOMPARE(CallsFor(calls, h), relaytest::ProbeCalls(h));
      QVERIFY(!platform.IsOpen(h));
    }
  }

  void scanNumbersEntriesInFullDecimal() {
    ScriptedPlatform platform;
    // Eleven ports, 20 to 30, so that the last two entries need a two-digit count.
    for (int n = 20; n < 31; ++n) AddComPort(platform, n, n);
    TForm1 form;
    QCOMPARE(form.ComboBox2->count(), 11);
    QCOMPARE(form.ComboBox2->itemText(9), QStringLiteral("COM29 ->Relay Boad 10"));
    QCOMPARE(form.ComboBox2->itemText(10), QStringLiteral("COM30 ->Relay Boad 11"));
  }

  void parsePortEntry_data() {
    QTest::addColumn<QString>("before");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("after");
    const QString start = "\\\\.\\COMxxx";
    QTest::newRow("one digit") << start << "COM1  ->Relay Boad 1" << "\\\\.\\COM1";
    QTest::newRow("two digits") << start << "COM12 ->Relay Boad 2" << "\\\\.\\COM12";
    QTest::newRow("three digits") << start << "COM123->Relay Boad 10" << "\\\\.\\COM123";
    // The old name is longer than the new one, so digits left over from 123 would show.
    QTest::newRow("shorter after longer") << "\\\\.\\COM123" << "COM4  ->Relay Boad 1" << "\\\\.\\COM4";
    QTest::newRow("blanks keep the name") << "\\\\.\\COM12" << "COM   ->Relay Boad 1" << "\\\\.\\COM12";
    QTest::newRow("blanks before start") << start << "COM   " << start;
    // Four characters are fewer than the six that hold the name and padded number, and the earlier
    // selection stays.
    QTest::newRow("short text") << "\\\\.\\COM5" << "COM1" << "\\\\.\\COM5";
    QTest::newRow("empty text") << start << "" << start;
    QTest::newRow("no digits") << "\\\\.\\COM5" << "COMabc->x" << "\\\\.\\COM5";
    // The second 9 is the seventh character and is ignored, giving COM99.
    QTest::newRow("only first six count") << start << "COM99 9" << "\\\\.\\COM99";
  }
  void parsePortEntry() {
    QFETCH(QString, before);
    QFETCH(QString, text);
    QFETCH(QString, after);
    // The name is a global buffer that outlives a row, and several rows expect it unchanged, so
    // each row sets its own starting value.
    std::snprintf(relay::SelectedDeviceName, relay::kSelectedDeviceNameSize, "%s",
                  before.toStdString().c_str());
    relay::ParsePortEntry(text.toStdString());
    QCOMPARE(QString(relay::SelectedDeviceName), after);
  }

  void startUpWithAndWithoutCom1_data() {
    QTest::addColumn<bool>("present");
    QTest::addColumn<QString>("label9");
    QTest::addColumn<QString>("label12");
    QTest::addColumn<QColor>("color");
    QTest::newRow("no COM1") << false << "Com Port is not opened "
                             << "Still USB Relay Board is not connected " << clRed;
    QTest::newRow("COM1 opens") << true << "Com Port is opened successfully"
                                << "USB Relay Board conected and ready for usage" << clLime;
  }
  void startUpWithAndWithoutCom1() {
    QFETCH(bool, present);
    QFETCH(QString, label9);
    QFETCH(QString, label12);
    QFETCH(QColor, color);
    ScriptedPlatform platform;
    AddComPort(platform, 2, 2);
    if (present) {
      // Only the plain name is registered. The scan's padded name for port 1 finds nothing, so
      // COM1 is missing from the list yet opens at start-up.
      platform.AddPort("COM1", kCom1);
      platform.AnswerQueries(kCom1, {0x00, 0x00});
    }
    TForm1 form;
    QCOMPARE(form.Label9->text(), label9);
    QCOMPARE(form.Label12->text(), label12);
    QCOMPARE(PanelColor(form.Panel3), color);
    QCOMPARE(form.ComboBox2->currentText(), QStringLiteral("COM2  ->Relay Boad 1"));
    QCOMPARE(relay::PortHandle, present ? kCom1 : relay::kInvalidHandle);
    QCOMPARE(platform.IsOpen(kCom1), present);
    // Every character sent: the scan's query to COM2 (COM1 answers only to
    // "COM1" here) and, if COM1 opened, its start-up query; nothing at all on
    // a port that failed.
    std::vector<std::string> transmits;
    for (const std::string& call : platform.Calls()) {
      // Each call carries one character. Cutting the last two places, a blank and that character,
      // leaves "Transmit 2" or "Transmit 11".
      if (call.rfind("Transmit ", 0) == 0) transmits.push_back(call.substr(0, call.size() - 2));
    }
    std::vector<std::string> expected;
    const std::vector<std::string> probes =
        present ? std::vector<std::string>{"Transmit 2", "Transmit 11"}
                : std::vector<std::string>{"Transmit 2"};
    // The query "ask//" has five characters, hence five transmits for each port asked. The scan's
    // port comes first because start-up opens COM1 after it.
    for (const std::string& query : probes) expected.insert(expected.end(), 5, query);
    QCOMPARE(transmits, expected);
  }

  void closeRestoresAndClosesAlsoAfterFailedOpen_data() {
    QTest::addColumn<bool>("present");
    QTest::newRow("opened") << true;
    QTest::newRow("open failed") << false;
  }
  void closeRestoresAndClosesAlsoAfterFailedOpen() {
    QFETCH(bool, present);
    ScriptedPlatform platform;
    AddComPort(platform, 2, 2);  // probed by the scan, and given back then
    if (present) platform.AddPort("COM1", kCom1);
    TForm1 form;
    form.show();
    // Empties the log of scan and start-up calls, so that what is compared below comes from
    // closing alone.
    platform.TakeCalls();
    QVERIFY(form.close());
    // Only the port the panel holds is touched at close; with none held,
    // nothing is.
    const std::vector<std::string> expected =
        present ? std::vector<std::string>{"SetTimeouts 11 read=0+0/byte write=0+0/byte vmin=1 vtime=5",
                                           "Close 11"}
                : std::vector<std::string>{};
    QCOMPARE(platform.Calls(), expected);
    QVERIFY(!platform.IsOpen(kCom1));
    QVERIFY(!platform.IsOpen(2));
    QCOMPARE(platform.TimeoutsOf(kCom1), ScriptedPlatform::kOwnTimeouts);
    QCOMPARE(platform.TimeoutsOf(2), ScriptedPlatform::kOwnTimeouts);
    QVERIFY(!relay::PortHeld());
  }

  void exceptionInHandlerIsShownAndLoopGoesOn() {
    QStringList shown;
    // The handler refers to the local list `shown`, so the previous one has to be put back before
    // this test returns.
    const ErrorDisplay previous = SetErrorDisplay([&](const QString& m) { shown << m; });
    QObject sender;
    QObject receiver;
    // Queued delivery makes the handler run from the event loop. With a direct connection the
    // exception would come out of setObjectName() into the test itself.
    connect(&sender, &QObject::objectNameChanged, &receiver,
            [] { throw std::runtime_error("board link fault"); }, Qt::QueuedConnection);
    sender.setObjectName("x");
    QCoreApplication::processEvents();
    QCOMPARE(shown, QStringList{"board link fault"});
    bool ranAfter = false;
    QTimer::singleShot(0, &receiver, [&] { ranAfter = true; });
    QTRY_VERIFY(ranAfter);
    SetErrorDisplay(previous);
  }
};

int main(int argc, char** argv) {
  // Qt picks its platform plugin when the application object is constructed, so this has to be set
  // first; the tests then need no display.
  qputenv("QT_QPA_PLATFORM", "offscreen");
  RelayPanelApplication application(argc, argv);
  FormWindowTest test;
  return QTest::qExec(&test, argc, argv);
}

#include "form_window_test.moc"
