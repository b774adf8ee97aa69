// The window on a board that a relayctl serve holds: shown and switched
// through the service's local socket, changes made by others shown from its
// event stream, and the port taken here once the service stops.
#include "built_path.h"
#include "child_process.h"
#include "http_client.h"
#include "form_fixture.h"
#include "relay_panel_application.h"
#include "sim_board.h"

#include <QTest>

#include <signal.h>

#include <filesystem>
#include <fstream>

using relaytest::Expected;
using relaytest::Shown;

namespace {
using namespace std::chrono_literals;

bool LogSays(const std::string& path, const std::string& text) {
  for (auto until = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < until;) {
    if (relaytest::FileText(path).find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}
}  // namespace

class FormServedTest : public QObject {
  Q_OBJECT

 private slots:
  void aServedBoardGoesThroughTheServiceUntilItStops() {
    relaytest::TempPortsDir ports;
    const std::string runtime = ports.Root() + "/run";
    std::filesystem::create_directories(runtime);
    std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);  // as a runtime folder is
    ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    relaytest::SimBoard board(RELAYBOARD_SIM, ports, 1, {"--state", "8000"});  // relay 1 on
    std::ofstream(ports.Root() + "/relaypanel/boards.toml")
        << "[board.bench]\nport = \"COM1\"\n[board.bench.scene.Night]\noff = [1, 5]\n"
           "[[board.bench.interlock]]\nrelays = [3, 4]\n";
    const std::string log = ports.Root() + "/serve.log";
    const std::vector<std::pair<std::string, std::string>> environment{{"XDG_CONFIG_HOME", ports.Root()},
                                                                       {"XDG_RUNTIME_DIR", runtime}};
    relaytest::ChildProcess serve({RELAYCTL, "serve", "--port", "COM1", "--name", "bench", "--poll", "0"},
                                  environment, relaytest::ChildIo{false, "", true, log});
    QVERIFY(LogSays(log, "bench: holding COM1"));
    QTRY_VERIFY_WITH_TIMEOUT(std::filesystem::exists(runtime + "/relaypanel/serve.sock"), 10000);

    TForm1 form;
    QCOMPARE(form.Label9->text(), QStringLiteral("Com Port is reached through relayctl serve"));
    QTRY_COMPARE_WITH_TIMEOUT(Shown(form), Expected(0x80, 0x00), 10000);
    QCOMPARE(PanelColor(form.Panel3), clLime);
    QVERIFY(form.Panel3->toolTip().contains(QStringLiteral("reached through relayctl serve (process %1)").arg(serve.Pid())));
    QVERIFY(form.Panel3->toolTip().contains(QString::fromStdString(board.Device())));

    // A press goes to the service: its command and its verifying query.
    QTest::mouseClick(form.Button30, Qt::LeftButton);  // "Relay 5 ON"
    QCOMPARE(board.Received("ask//05+//ask//"), std::string("ask//05+//ask//"));
    QTRY_COMPARE_WITH_TIMEOUT(Shown(form), Expected(0x88, 0x00), 10000);

    // A change made by another client shows from the event stream.
    const relaytest::Finished other =
        relaytest::RunToEnd({RELAYCTL, "on", "16"}, environment, ports.Root(), 30s);
    QCOMPARE(other.exitCode, 0);
    QTRY_COMPARE_WITH_TIMEOUT(Shown(form), Expected(0x88, 0x01), 10000);

    // The service's scene, pressed here, is carried out by the service.
    const QList<QPushButton*> scenes = form.findChildren<QPushButton*>(QStringLiteral("Scene"));
    QCOMPARE(scenes.size(), 1);
    QTest::mouseClick(scenes[0], Qt::LeftButton);
    QCOMPARE(board.Received("ask//05+//ask//16+//ask//01-//05-//ask//"), std::string("ask//05+//ask//16+//ask//01-//05-//ask//"));
    QTRY_COMPARE_WITH_TIMEOUT(Shown(form), Expected(0x00, 0x01), 10000);

    // ALL ON, refused by the service's interlock: said in the window, in
    // yellow, nothing sent.
    const std::string before = board.ReceivedNow();
    QTest::mouseClick(form.Button39, Qt::LeftButton);
    QTRY_VERIFY2_WITH_TIMEOUT(form.Label12->text().startsWith(QStringLiteral("all on is refused")),
                              qPrintable(form.Label12->text()), 10000);
    QCOMPARE(PanelColor(form.Panel3), clYellow);
    QCOMPARE(board.ReceivedNow(), before);

    // The service stops: red, then the port is held here.
    serve.Signal(SIGTERM);
    QCOMPARE(serve.WaitForExit(10s), 0);
    QTRY_COMPARE_WITH_TIMEOUT(PanelColor(form.Panel3), clRed, 10000);
    QTRY_COMPARE_WITH_TIMEOUT(form.Label9->text(), QStringLiteral("Com Port is opened successfully"), 10000);
    QTRY_COMPARE_WITH_TIMEOUT(Shown(form), Expected(0x00, 0x01), 10000);
    QCOMPARE(PanelColor(form.Panel3), clLime);
    QCOMPARE(form.findChildren<QPushButton*>(QStringLiteral("Scene")).size(), 1);  // from its own configuration now
    QVERIFY(form.close());
  }

  // A serve holding COM1 and COM2: both are listed (not probed: the scan
  // would find them in use, and say so), and picking COM2 reaches its board
  // through the service.
  void everyPortALocalServeHoldsIsListedAndReached() {
    relaytest::TempPortsDir ports;
    const std::string runtime = ports.Root() + "/run";
    std::filesystem::create_directories(runtime);
    std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);
    ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    relaytest::SimBoard first(RELAYBOARD_SIM, ports, 1, {"--state", "0000"});
    relaytest::SimBoard second(RELAYBOARD_SIM, ports, 2, {"--state", "0000"});
    std::ofstream(ports.Root() + "/relaypanel/boards.toml")
        << "[board.one]\nport = \"COM1\"\n[board.two]\nport = \"COM2\"\n";
    const std::string log = ports.Root() + "/serve.log";
    relaytest::ChildProcess serve({RELAYCTL, "serve", "--poll", "0"},
                                  {{"XDG_CONFIG_HOME", ports.Root()}, {"XDG_RUNTIME_DIR", runtime}},
                                  relaytest::ChildIo{false, "", true, log});
    QVERIFY(LogSays(log, "one: holding COM1"));
    QVERIFY(LogSays(log, "two: holding COM2"));
    QTRY_VERIFY_WITH_TIMEOUT(std::filesystem::exists(runtime + "/relaypanel/serve.sock"), 10000);

    std::unique_ptr<TForm1> made;
    const QString said = relaytest::CaptureStderr([&] { made = std::make_unique<TForm1>(); });
    QVERIFY2(!said.contains(QStringLiteral("in use by another program")), qPrintable(said));
    TForm1& form = *made;
    QStringList entries;
    for (int i = 0; i < form.ComboBox2->count(); ++i) entries << form.ComboBox2->itemText(i).left(4);
    QCOMPARE(entries, (QStringList{"COM1", "COM2"}));
    const int two = static_cast<int>(entries.indexOf(QStringLiteral("COM2")));
    form.ComboBox2->setCurrentIndex(two);
    emit form.ComboBox2->activated(two);
    QCOMPARE(form.Label9->text(), QStringLiteral("Com Port is reached through relayctl serve"));
    QTest::mouseClick(form.Button30, Qt::LeftButton);  // "Relay 5 ON"
    QCOMPARE(second.Received("ask//05+//ask//"), std::string("ask//05+//ask//"));
    QVERIFY(first.ReceivedNow().find("05+") == std::string::npos);
    QVERIFY(form.close());
  }

  // The service's COM1 is board A, this user's COM1 is board B: the panel
  // holds B itself, and a press never reaches A.
  void aServeHoldingAnotherDeviceUnderTheSameNameIsNotUsed() {
    relaytest::TempPortsDir serveSide;
    relaytest::SimBoard a(RELAYBOARD_SIM, serveSide, 1, {"--state", "8000"});
    relaytest::TempPortsDir ports;  // this user's, from here on
    relaytest::SimBoard b(RELAYBOARD_SIM, ports, 1, {"--state", "0001"});
    const std::string runtime = ports.Root() + "/run";
    std::filesystem::create_directories(runtime);
    std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);
    ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    const std::string log = serveSide.Root() + "/serve.log";
    relaytest::ChildProcess serve({RELAYCTL, "serve", "--port", "COM1", "--name", "bench", "--poll", "0"},
                                  {{"XDG_CONFIG_HOME", serveSide.Root()}, {"XDG_RUNTIME_DIR", runtime}},
                                  relaytest::ChildIo{false, "", true, log});
    QVERIFY(LogSays(log, "bench: holding COM1"));
    QTRY_VERIFY_WITH_TIMEOUT(std::filesystem::exists(runtime + "/relaypanel/serve.sock"), 10000);
    QTRY_VERIFY_WITH_TIMEOUT(!a.ReceivedNow().empty(), 10000);  // the service's first query

    TForm1 form;
    QCOMPARE(form.Label9->text(), QStringLiteral("Com Port is opened successfully"));
    QTRY_COMPARE_WITH_TIMEOUT(Shown(form), Expected(0x00, 0x01), 10000);
    QTest::mouseClick(form.Button30, Qt::LeftButton);  // "Relay 5 ON"
    QTRY_COMPARE_WITH_TIMEOUT(Shown(form), Expected(0x08, 0x01), 10000);
    QCOMPARE(b.CommandsNow(), std::string("05+//"));
    QCOMPARE(a.CommandsNow(), std::string());  // the service's own queries only
    QVERIFY(form.close());
    serve.Signal(SIGTERM);
    QCOMPARE(serve.WaitForExit(10s), 0);
  }

  // relaypanel --server URL: the serve's boards in the port list as "NAME on
  // HOST"; picking one gives the port held here back and goes through it.
  void aRemoteServesBoardsArePickedFromThePortList() {
    relaytest::TempPortsDir ports;
    const std::string runtime = ports.Root() + "/run";
    std::filesystem::create_directories(runtime);
    std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);  // as a runtime folder is
    ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    relaytest::SimBoard local(RELAYBOARD_SIM, ports, 1, {"--state", "0000"});
    relaytest::SimBoard remote(RELAYBOARD_SIM, ports, 2, {"--state", "0001"});  // relay 16 on
    const std::string log = ports.Root() + "/serve.log";
    const int port = relaytest::FreeLocalPort();
    relaytest::ChildProcess serve({RELAYCTL, "serve", "--socket", "none", "--port", "COM2", "--name", "far", "--poll",
                                   "0", "--http", "127.0.0.1:" + std::to_string(port), "--http-no-login"},
                                  {{"XDG_CONFIG_HOME", ports.Root()}}, relaytest::ChildIo{false, "", true, log});
    QVERIFY(LogSays(log, "far: holding COM2"));
    QTRY_VERIFY_WITH_TIMEOUT(relaytest::LocalPortAccepts(port), 10000);
    SetRemoteServer("http://127.0.0.1:" + std::to_string(port));

    TForm1 form;
    QCOMPARE(form.Label9->text(), QStringLiteral("Com Port is opened successfully"));  // COM1, held here
    const QString entry = QStringLiteral("far on 127.0.0.1");
    QTRY_VERIFY_WITH_TIMEOUT(form.ComboBox2->findText(entry) >= 0, 10000);
    form.ComboBox2->setCurrentIndex(form.ComboBox2->findText(entry));
    emit form.ComboBox2->activated(form.ComboBox2->currentIndex());
    QCOMPARE(form.Label9->text(), QStringLiteral("Com Port is reached through relayctl serve"));
    QTRY_COMPARE_WITH_TIMEOUT(Shown(form), Expected(0x00, 0x01), 10000);
    QCOMPARE(PanelColor(form.Panel3), clLime);
    QTest::mouseClick(form.Button30, Qt::LeftButton);  // "Relay 5 ON", on the far board
    QCOMPARE(remote.Received("ask//05+//ask//"), std::string("ask//05+//ask//"));
    QTRY_COMPARE_WITH_TIMEOUT(Shown(form), Expected(0x08, 0x01), 10000);
    QCOMPARE(local.ReceivedNow("ask//"), std::string("ask//"));  // the start-up scan's probe only
    QVERIFY(form.close());
  }
};

int main(int argc, char* argv[]) {
  RelayPanelApplication app(argc, argv);
  FormServedTest test;
  return QTest::qExec(&test, argc, argv);
}

#include "form_served_test.moc"
