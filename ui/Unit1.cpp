#include "Unit1.h"

#include "board_protocol.h"
#include "close_on_signal.h"
#include "combo_box_port_list.h"
#include "error_display.h"
#include "focus_ring.h"
#include "link_error.h"
#include "port_names.h"
#include "port_scan.h"
#include "program_name.h"
#include "relay_table.h"
#include "serial_link.h"
#include "vcl_colors.h"

#include <QAccessible>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QCloseEvent>
#include <QFileSystemWatcher>
#include <QTimer>
#include <QKeyEvent>
#include <QShortcut>
#include <QFont>
#include <QFontMetrics>
#include <QSocketNotifier>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>

TForm1* Form1 = nullptr;

namespace {
constexpr std::uint32_t kPortChangePauseMs = 250;
// Changes under the ports directory or /dev come in bursts (a device node,
// then its links); the list is brought up to date once they have settled.
constexpr int kPortsSettleMs = 150;
const char* const kStartPort = "COM1";

const QString kPortOpened = QStringLiteral("Com Port is opened successfully");
const QString kPortNotOpened = QStringLiteral("Com Port is not opened ");
const QString kBoardNotConnected = QStringLiteral("Still USB Relay Board is not connected ");
const QString kBoardSilent = QStringLiteral("USB Relay Board does not answer");
const QString kBoardReadyAtStart = QStringLiteral("USB Relay Board conected and ready for usage");
const QString kBoardReadyAfterChange = QStringLiteral("USB Relay Board conected and ready for using");
const QString kPortServed = QStringLiteral("Com Port is reached through relayctl serve");
// After the entry of a port that went away while held.
const QString kLostMark = QStringLiteral(" (not there)");

bool PortOpen() { return relay::PortHeld(); }

// Return and Enter on a focused button click it.
class ReturnPressesButtons final : public QObject {
 public:
  using QObject::QObject;
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() != QEvent::KeyPress) return false;
    const auto* key = static_cast<QKeyEvent*>(event);
    if ((key->key() != Qt::Key_Return && key->key() != Qt::Key_Enter) ||
        (key->modifiers() & ~Qt::KeypadModifier) != Qt::NoModifier) {
      return false;
    }
    static_cast<QAbstractButton*>(watched)->click();
    return true;
  }
};

QFont SansSerif(int pixelSize) {
  QFont font(QStringLiteral("Sans Serif"));
  font.setStyleHint(QFont::SansSerif);
  font.setPixelSize(pixelSize);
  return font;
}
}  // namespace

TForm1::TForm1(QWidget* parent) : QWidget(parent) {
  Form1 = this;
  // The icon lives in this static library's resources, which the linker would
  // otherwise drop.
  Q_INIT_RESOURCE(relaypanel);
  setFont(SansSerif(10));
  setupUi(this);
  TabbedNotebook1->tabBar()->setFont(SansSerif(11));
  SetPanelColor(this, clBtnFace());
  SetPanelColor(Panel2, clBackground);
  SetPanelColor(Panel3, clBtnFace());
  for (const RelayRow& row : kRelayTable) {
    ShowRelayUnknown(*this, row);  // until the board has answered
    connect(row.Button(*this), &QPushButton::clicked, this, row.click);
  }
  connect(Button39, &QPushButton::clicked, this, &TForm1::Button39Click);
  connect(Button40, &QPushButton::clicked, this, &TForm1::Button40Click);
  // activated: the user's pick only (also of the entry already shown), never
  // a selection made from code.
  connect(ComboBox2, &QComboBox::activated, this, &TForm1::ComboBox2Change);
  // The window takes the extent of its contents: the notebook and the status
  // bar, and keeps it, so that nothing can be cut off.
  const QRect contents = childrenRect();
  setFixedSize(contents.right() + 1, contents.bottom() + 1);
  designSize_ = size();
  sceneRow_ = new QWidget(this);
  sceneRow_->setObjectName(QStringLiteral("SceneRow"));
  sceneRow_->setAccessibleName(QStringLiteral("Scenes"));
  new QHBoxLayout(sceneRow_);
  sceneRow_->hide();
  SetUpKeyboard();
  SetUpForEveryone();
  timeLimit_ = new QTimer(this);
  timeLimit_->setSingleShot(true);
  connect(timeLimit_, &QTimer::timeout, this, &TForm1::TimeLimitReached);
  planStep_ = new QTimer(this);
  planStep_->setSingleShot(true);
  connect(planStep_, &QTimer::timeout, this, &TForm1::PlanStepDue);
  retakeAfterServe_ = new QTimer(this);
  retakeAfterServe_->setInterval(1000);
  connect(retakeAfterServe_, &QTimer::timeout, this, [this] {
    if (served_ != nullptr || PortOpen()) return retakeAfterServe_->stop();
    OpenSelectedPort();
  });

  RunShowingExceptions([this] { FormCreate(); });
}

TForm1::~TForm1() {
  if (Form1 == this) Form1 = nullptr;
}

void TForm1::closeEvent(QCloseEvent* event) {
  RunShowingExceptions([this] { FormClose(); });
  event->accept();
}

void TForm1::SetUpKeyboard() {
  // Return and Enter press the focused button, as Space does.
  auto* pressOnReturn = new ReturnPressesButtons(this);
  for (QPushButton* button : Panel2->findChildren<QPushButton*>()) {
    button->installEventFilter(pressOnReturn);
  }
  // Ctrl+Q and Ctrl+W close the window as its close box does.
  for (const QKeySequence& keys : {QKeySequence(Qt::CTRL | Qt::Key_Q), QKeySequence(Qt::CTRL | Qt::Key_W)}) {
    connect(new QShortcut(keys, this), &QShortcut::activated, this, &QWidget::close);
  }
  new FocusRing(Panel2);
}

void TForm1::SetUpForEveryone() {
  // The port list is labelled by PortLabel ("Port", its buddy in the
  // design); on Linux a screen reader takes a combo box's label from that.
  Panel3->setAccessibleName(QStringLiteral("Status"));
  // The status texts are always black: on lime, yellow and red alike that
  // reads at 5:1 or better, whatever the palette says text should be.
  for (QLabel* label : {Label9, Label12}) {
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, Qt::black);
    label->setPalette(palette);
  }
}

void TForm1::SetPortText(const QString& text) {
  Label9->setText(text);
  Label9->adjustSize();  // labels size themselves to their text
  AnnounceStatus();
}

void TForm1::SetBoardText(const QString& text, const QColor& color) {
  beforeNote_.reset();
  Label12->setText(text);
  Label12->adjustSize();
  SetPanelColor(Panel3, color);
  AnnounceStatus();
}

void TForm1::SayInStatus(const QString& text) {
  const std::optional<std::pair<QString, QColor>> before =
      beforeNote_ ? beforeNote_ : std::optional(std::pair{Label12->text(), PanelColor(Panel3)});
  const int room = std::max(40, Panel3->width() - Label12->x() - 4);
  SetBoardText(QFontMetrics(Label12->font()).elidedText(text, Qt::ElideRight, room), clYellow);
  beforeNote_ = before;
}

void TForm1::EndStatusNote() {
  if (!beforeNote_) return;
  const auto [text, color] = *beforeNote_;
  SetBoardText(text, color);
  // A configuration that is not used stays said.
  if (!configProblem_.isEmpty()) SayInStatus(configProblem_);
}

void TForm1::AnnounceStatus() {
  const QString status = Label9->text().trimmed() + QStringLiteral(". ") + Label12->text().trimmed();
  if (Panel3->accessibleName() == status) return;
  Panel3->setAccessibleName(status);
  QAccessibleEvent alert(Panel3, QAccessible::Alert);
  QAccessible::updateAccessibility(&alert);
}

void TForm1::ShowOpenFailed() {
  SetPortText(kPortNotOpened);
  SetBoardText(QStringLiteral(" "), clRed);
}

void TForm1::ShowLinkOutcome(bool boardAnswered, const QString& readyText) {
  if (!PortOpen()) {
    SetBoardText(kBoardNotConnected, clRed);
    ExplainStatus(board_.LastError());
    return;
  }
  SetPortText(kPortOpened);
  boardSilent_ = !boardAnswered;
  if (boardAnswered) {
    SetBoardText(readyText, clLime);
    relay::LinkError fine;
    fine.path = relay::HeldPortPath();
    if (!configProblem_.isEmpty()) SayInStatus(configProblem_);
    ExplainStatus(fine);
  } else {
    SetBoardText(kBoardSilent, clYellow);
    // The port's own failure under the query where there was one, else a
    // board that is silent.
    if (!queryFailedOnPort_) board_.RecordError(relay::LinkStep::NoAnswer);
    ExplainStatus(board_.LastError());
  }
}

void TForm1::ExplainStatus(const relay::LinkError& error) {
  std::string text;
  if (error.step == relay::LinkStep::None) {
    text = relay::DescribePort(board_.PortName(), error.path) + ": the board answered";
  } else {
    text = relay::DescribeLinkError(board_.PortName(), error);
    std::fprintf(stderr, "%s: %s\n", relay::ProgramName(), text.c_str());
  }
  QString reason = QString::fromStdString(text);
  if (!configProblem_.isEmpty()) reason += QStringLiteral("\n") + configProblem_;
  Panel3->setToolTip(reason);
  Panel3->setAccessibleDescription(reason);
}

void TForm1::ReadConfiguration() {
  std::string error;
  const std::string path = relay::DefaultConfigurationPath();
  config_ = relay::ReadConfiguration(path, error);
  if (config_) return;
  configError_ = "the configuration cannot be used: " + error;
  configProblem_ = QStringLiteral("The configuration is not used, and no relay is switched on: %1")
                       .arg(QString::fromStdString(error));
  std::fprintf(stderr, "%s: %s; the configuration is not used, and no relay is switched on\n", relay::ProgramName(),
               error.c_str());
}

void TForm1::TakeBoardSettings() {
  const relay::BoardSettings* settings =
      config_ && PortOpen() ? config_->BoardFor(board_.PortName(), board_.Device()) : nullptr;
  relay::BoardRules rules = settings != nullptr ? settings->Rules() : relay::BoardRules{};
  if (!config_) rules.unknown = configError_;
  board_.SetRules(std::move(rules));
  for (const RelayRow& row : kRelayTable) {
    const std::size_t i = static_cast<std::size_t>(row.relay - 1);
    relayNames_[i] = settings != nullptr ? QString::fromStdString(settings->relays[i].name) : QString();
    switch (LookOf(*this, row)) {
      case RelayLook::Unknown: ShowRelayUnknown(*this, row); break;
      case RelayLook::SentOn: ShowRelaySent(*this, row, true); break;
      case RelayLook::On:
      case RelayLook::Off: ShowRelayState(*this, row, LookOf(*this, row) == RelayLook::On); break;
    }
  }
  std::vector<std::string> scenes;
  for (const relay::Scene& scene : settings != nullptr ? settings->scenes : std::vector<relay::Scene>{}) {
    scenes.push_back(scene.name);
  }
  ShowScenes(scenes);
}

void TForm1::ShowScenes(const std::vector<std::string>& names) {
  if (names == sceneNames_) return;
  sceneNames_ = names;
  auto* layout = static_cast<QHBoxLayout*>(sceneRow_->layout());
  while (QLayoutItem* item = layout->takeAt(0)) {
    delete item->widget();
    delete item;
  }
  if (names.empty()) {
    sceneRow_->hide();
    Panel3->move(0, designSize_.height() - Panel3->height());
    setFixedSize(designSize_);
    return;
  }
  layout->setContentsMargins(8, 4, 8, 4);
  layout->addWidget(new QLabel(QStringLiteral("Scenes:"), sceneRow_));
  for (const std::string& name : names) {
    auto* button = new QPushButton(QString::fromStdString(name), sceneRow_);
    button->setObjectName(QStringLiteral("Scene"));
    button->setAccessibleName(QStringLiteral("Scene ") + QString::fromStdString(name));
    button->setAutoDefault(false);
    connect(button, &QPushButton::clicked, this, [this, name] { SceneClick(name); });
    layout->addWidget(button);
  }
  layout->addStretch();
  const int rowHeight = 33;
  const int top = designSize_.height() - Panel3->height();
  sceneRow_->setGeometry(0, top, designSize_.width(), rowHeight);
  sceneRow_->show();
  Panel3->move(0, top + rowHeight);
  setFixedSize(designSize_.width(), designSize_.height() + rowHeight);
}

void TForm1::SceneClick(const std::string& name) {
#ifdef RELAYPANEL_SERVED_BOARDS
  if (served_ != nullptr) return served_->Scene(name);
#endif
  const relay::BoardSettings* settings =
      config_ && PortOpen() ? config_->BoardFor(board_.PortName(), board_.Device()) : nullptr;
  const relay::Scene* scene = settings != nullptr ? settings->SceneNamed(name) : nullptr;
  if (scene == nullptr) return;
  std::vector<std::pair<int, bool>> relays;
  for (const int relay : scene->on) relays.emplace_back(relay, true);
  for (const int relay : scene->off) relays.emplace_back(relay, false);
  Switch(relay::SwitchRequest::Relays(relays));
}

QString TForm1::RelayTitle(int relay) const {
  const QString& name = relayNames_[static_cast<std::size_t>(relay - 1)];
  return name.isEmpty() ? LampName(relay) : QStringLiteral("%1: %2").arg(LampName(relay), name);
}

bool TForm1::RelayNamed(int relay) const { return !relayNames_[static_cast<std::size_t>(relay - 1)].isEmpty(); }

void TForm1::FormCreate() {
  ListRemoteBoards();
  ReadConfiguration();
  ComboBoxPortList portList(*ComboBox2);
#ifdef RELAYPANEL_SERVED_BOARDS
  // Ports a local serve holds would be in use to the scan: they are listed,
  // and reached through it.
  const std::vector<int> served = ServedLink::ServedPortsHere();
#else
  const std::vector<int> served;
#endif
  const std::vector<relay::ProbedPort> probed = relay::ScanPorts(portList, TerminationRequested, served);
  if (TerminationRequested()) return;  // the window closes before it shows
  board_.SetPort(kStartPort);
  if (TakeServed(kStartPort)) {
    // Its probe found the port in use: listed and selected all the same.
    InsertEntry(1);
    for (int i = 0; i < ComboBox2->count(); ++i) {
      if (EntryPort(ComboBox2->itemText(i)) == 1) ComboBox2->setCurrentIndex(i);
    }
    relay::ParsePortEntry(ComboBox2->currentText().toStdString());
    WatchPortList();
    return;
  }
  board_.Open();
  TakeBoardSettings();
  if (!PortOpen()) ShowOpenFailed();
  // Nothing is sent when COM1 did not open. Where the scan's probe of COM1
  // got a whole answer a moment ago, that is the start-up state: asking
  // again would first wait out the probe's late-answer time.
  const auto com1 = std::find_if(probed.begin(), probed.end(), [](const relay::ProbedPort& p) {
    return p.port == 1 && p.replyCount >= 2;
  });
  bool answered = false;
  if (PortOpen()) answered = com1 != probed.end() ? ShowProbedStates(*com1) : RefreshRelayStates();
  if (!PortOpen()) ShowOpenFailed();  // given up while configured or queried
  ShowLinkOutcome(answered, kBoardReadyAtStart);
  WatchHeldPort();
  WatchPortList();
  ArmTimeLimit();
}

void TForm1::FormClose() {
  DropServed();
  retakeAfterServe_->stop();
  StopWatchingPort();
  relay::ReleaseHeldPort();
}

bool TForm1::ShowProbedStates(const relay::ProbedPort& probe) {
  // As the start-up query would have left the link.
  relay::ReplyBuffer = probe.reply;
  relay::ReplyCount = probe.replyCount;
  ShowStates(relay::DecodeRelayStates());
  board_.NoteAnswer(relay::DecodeRelayStates());
  queryFailedOnPort_ = false;
  return true;
}

void TForm1::ShowStates(const relay::RelayStates& states) {
  for (const RelayRow& row : kRelayTable) {
    ShowRelayState(*this, row, states[static_cast<std::size_t>(row.relay - 1)]);
  }
}

bool TForm1::RefreshRelayStates() {
  // Only this query's own answer is shown (the session drains before it).
  const relay::AskResult asked = board_.Ask();
  queryFailedOnPort_ = asked.portFailed();
  if (ShowIfLost() || !asked.answered()) return false;
  boardSilent_ = false;
  ShowStates(asked.states);
  ArmTimeLimit();
  return true;
}

void TForm1::ComboBox2Change() {
#ifdef RELAYPANEL_SERVED_BOARDS
  if (const QVariant remote = ComboBox2->currentData(); remote.isValid()) return TakeRemote(remote.toString().toStdString());
#endif
  StopWatchingPort();
  if (relay::PortHandle != 0) {
    relay::Platform().Sleep(kPortChangePauseMs);
    relay::ClosePort();
  }
  // Another port picked: the lost port's entry goes (unless its device is
  // back). Picking the lost entry itself tries it again.
  if (lostPort_ != 0 && EntryPort(ComboBox2->currentText()) != lostPort_) {
    if (present_.contains(lostPort_)) MarkEntryLost(lostPort_, false); else RemoveEntry(lostPort_);
    lostPort_ = 0;
  }
  relay::ParsePortEntry(SelectedEntry().toStdString());
  OpenSelectedPort();
}

void TForm1::OpenSelectedPort() {
  // Presses made for the board before are not carried out on another.
  planStep_->stop();
  waitingPresses_.clear();
  DropServed();
  board_.SetPort(relay::SelectedDeviceName);
  if (TakeServed(board_.PortName())) return;
  board_.Open();
  TakeBoardSettings();
  if (!PortOpen()) ShowOpenFailed();
  // Another board, or the same one anew: nothing is known of it yet.
  for (const RelayRow& row : kRelayTable) ShowRelayUnknown(*this, row);
  const bool answered = RefreshRelayStates();
  ShowLinkOutcome(answered, kBoardReadyAfterChange);
  if (PortOpen()) lostPort_ = 0;
  WatchHeldPort();
  ArmTimeLimit();
}

void TForm1::WatchHeldPort() {
  StopWatchingPort();
  if (!relay::PortHeld()) return;
  const int descriptor = relay::Platform().EventDescriptor(relay::PortHandle);
  if (descriptor < 0) return;
  portWatch_ = new QSocketNotifier(descriptor, QSocketNotifier::Read, this);
  connect(portWatch_, &QSocketNotifier::activated, this, &TForm1::OnPortEvent);
}

void TForm1::StopWatchingPort() {
  delete portWatch_;
  portWatch_ = nullptr;
}

void TForm1::OnPortEvent() {
  // Unasked bytes while idle are thrown away: no query is waiting for them.
  board_.CheckLost();
  ShowIfLost();
}

bool TForm1::ShowIfLost() {
  // The session gave the port up when it found it gone.
  if (!board_.TakeLoss()) return false;
  StopWatchingPort();
  lostPort_ = relay::ParsePortNumber(board_.PortName()).value_or(0);  // taken back when it returns
  MarkEntryLost(lostPort_, true);
  // Nothing is known of its relays now.
  for (const RelayRow& row : kRelayTable) ShowRelayUnknown(*this, row);
  ShowOpenFailed();
  SetBoardText(kBoardNotConnected, clRed);
  ExplainStatus(board_.LastError());
  return true;
}

void TForm1::WatchPortList() {
  const relay::PortMap ports = relay::PortMap::Read(relay::CurrentPortMapping());
  const std::vector<int> present = ports.Present();
  present_ = {present.begin(), present.end()};
  // No polling: the ports directory and /dev say when something comes or
  // goes, and a short settling time takes a burst of changes as one.
  portsWatch_ = new QFileSystemWatcher(this);
  if (relay::CurrentPortMapping().throughDirectory) {
    portsWatch_->addPath(QString::fromStdString(relay::CurrentPortMapping().directory));
  }
#ifndef _WIN32
  portsWatch_->addPath(QStringLiteral("/dev"));  // Windows has no such folder to watch
#endif
  portsSettle_ = new QTimer(this);
  portsSettle_->setSingleShot(true);
  portsSettle_->setInterval(kPortsSettleMs);
  connect(portsWatch_, &QFileSystemWatcher::directoryChanged, portsSettle_,
          qOverload<>(&QTimer::start));
  connect(portsSettle_, &QTimer::timeout, this, &TForm1::PortsChanged);
}

void TForm1::PortsChanged() {
  const relay::PortMap ports = relay::PortMap::ReadCurrent();
  const std::vector<int> nowList = ports.Present();
  const std::set<int> now(nowList.begin(), nowList.end());
  // A directory that was removed and made again is watched anew.
  if (relay::CurrentPortMapping().throughDirectory) {
    portsWatch_->addPath(QString::fromStdString(relay::CurrentPortMapping().directory));
  }
  // The held port is never probed, nor dropped while it is held.
  const int held = relay::PortHeld() ? relay::ParsePortNumber(board_.PortName()).value_or(0) : 0;
  for (const int port : present_) {
    if (!now.contains(port) && port != held && port != lostPort_) RemoveEntry(port);
  }
  std::vector<int> arrived;
  for (const int port : now) {
    if (present_.contains(port) || port == held || port == lostPort_) continue;
    arrived.push_back(port);
  }
  // On links of their own: the held port is not touched.
  relay::Link scratch;
  for (const relay::ProbedPort& probed : relay::ProbePorts(scratch, arrived, ports)) {
    InsertEntry(probed.port);
  }
  present_ = now;
  if (lostPort_ != 0 && now.contains(lostPort_)) TakeBack(lostPort_);
}

int TForm1::EntryPort(const QString& entry) {
  return relay::ParsePortNumber(entry.left(6).toStdString()).value_or(0);
}

void TForm1::InsertEntry(int port) {
  std::set<int> used;
  int at = ComboBox2->count();
  for (int i = ComboBox2->count() - 1; i >= 0; --i) {
    const QString entry = ComboBox2->itemText(i);
    if (EntryPort(entry) == port) return;  // listed already
    if (EntryPort(entry) > port) at = i;
    const QString unmarked = entry.endsWith(kLostMark) ? entry.chopped(kLostMark.size()) : entry;
    used.insert(unmarked.mid(unmarked.lastIndexOf(u' ') + 1).toInt());
  }
  int number = 1;
  while (used.contains(number)) ++number;
  ComboBox2->insertItem(at, QString::fromStdString(relay::PortListEntry(port, number)));
}

void TForm1::RemoveEntry(int port) {
  for (int i = 0; i < ComboBox2->count(); ++i) {
    if (EntryPort(ComboBox2->itemText(i)) == port) {
      ComboBox2->removeItem(i);
      return;
    }
  }
}

QString TForm1::SelectedEntry() const {
  const QString entry = ComboBox2->currentText();
  return entry.endsWith(kLostMark) ? entry.chopped(kLostMark.size()) : entry;
}

void TForm1::MarkEntryLost(int port, bool lost) {
  for (int i = 0; i < ComboBox2->count(); ++i) {
    const QString entry = ComboBox2->itemText(i);
    if (EntryPort(entry) != port || entry.endsWith(kLostMark) == lost) continue;
    ComboBox2->setItemText(i, lost ? entry + kLostMark : entry.chopped(kLostMark.size()));
  }
}

void TForm1::TakeBack(int port) {
  MarkEntryLost(port, false);
  InsertEntry(port);
  for (int i = 0; i < ComboBox2->count(); ++i) {
    if (EntryPort(ComboBox2->itemText(i)) == port) ComboBox2->setCurrentIndex(i);
  }
  relay::ParsePortEntry(ComboBox2->currentText().toStdString());
  OpenSelectedPort();
}

void TForm1::ToggleRelay(const RelayRow& row) {
  const QString caption = row.Button(*this)->text();
#ifdef RELAYPANEL_SERVED_BOARDS
  if (served_ != nullptr) return served_->Switch(row.relay, caption != OffCaption(row.relay));
#endif
  // The caption names what a press does; any other caption sends nothing.
  const bool switchOn = caption == OnCaption(row.relay);
  if (switchOn || caption == OffCaption(row.relay)) {
    // Under the board's rules: the others of an interlock group go off
    // first, and their lamps with them.
    Switch(relay::SwitchRequest::Relay(row.relay, switchOn));
  } else {
    // The press's read window all the same, with nothing sent.
    relay::ReadReply();
    if (board_.Lost()) board_.DropLost();
    ShowIfLost();
    ArmTimeLimit();
  }
}

void TForm1::ShowAllRelays(bool on) {
#ifdef RELAYPANEL_SERVED_BOARDS
  if (served_ != nullptr) return served_->Switch(0, on);
#endif
  Switch(relay::SwitchRequest::All(on));
}

#ifdef RELAYPANEL_SERVED_BOARDS
bool TForm1::TakeServed(const std::string& port) {
  std::unique_ptr<ServedLink> found = ServedLink::Find(port, ServedCallbacks(), this);
  if (!found) return false;
  served_ = found.release();
  retakeAfterServe_->stop();
  lostPort_ = 0;
  for (std::size_t i = 0; i < relayNames_.size(); ++i) {
    relayNames_[i] = QString::fromStdString(served_->Found().names[i]);
  }
  SetPortText(kPortServed);
  ShowServed(served_->Found());
  return true;
}

ServedLink::Callbacks TForm1::ServedCallbacks() {
  return {[this](const client::ServedBoard& board) { ShowServed(board); },
          [this](const std::string& why) {
            std::fprintf(stderr, "%s: %s\n", relay::ProgramName(), why.c_str());
            SayInStatus(QString::fromStdString(why));  // its tooltip says where
            const QString reason = ServedText() + QStringLiteral("\n") + QString::fromStdString(why);
            Panel3->setToolTip(reason);
            Panel3->setAccessibleDescription(reason);
          },
          [this] { ServedStopped(); }};
}

void TForm1::ListRemoteBoards() {
  const std::optional<client::ServerAddress>& server = RemoteServer();
  if (!server) return;
  ServedLink::ListBoards(*server, this, [this, host = HostOf(server->url)](
                                            const std::vector<client::ServedBoard>& boards, const std::string& error) {
    if (!error.empty()) {
      std::fprintf(stderr, "%s: relayctl serve at %s: %s\n", relay::ProgramName(), RemoteServer()->url.c_str(),
                   error.c_str());
    }
    for (const client::ServedBoard& board : boards) {
      ComboBox2->addItem(QString::fromStdString(board.name + " on " + host), QString::fromStdString(board.name));
    }
  });
}

void TForm1::TakeRemote(const std::string& name) {
  planStep_->stop();
  waitingPresses_.clear();
  retakeAfterServe_->stop();
  DropServed();
  StopWatchingPort();
  // The board held here is given back, as when another port is picked.
  if (relay::PortHandle != 0) {
    relay::Platform().Sleep(kPortChangePauseMs);
    relay::ClosePort();
  }
  lostPort_ = 0;
  served_ = ServedLink::Remote(*RemoteServer(), name, ServedCallbacks(), this).release();
  relayNames_ = {};
  for (const RelayRow& row : kRelayTable) ShowRelayUnknown(*this, row);
  SetPortText(kPortServed);
  SetBoardText(kBoardNotConnected, clYellow);  // until its first event
  Panel3->setToolTip(ServedText());
  Panel3->setAccessibleDescription(ServedText());
}

QString TForm1::ServedText() const {
  const client::ServedBoard& board = served_->Found();
  const QString process = served_->ServerPid() > 0 ? QStringLiteral(" (process %1)").arg(served_->ServerPid()) : QString();
  return QStringLiteral("%1 (%2): reached through relayctl serve%3 at %4, as its board %5")
      .arg(QString::fromStdString(board.port), QString::fromStdString(board.device), process,
           QString::fromStdString(served_->Server()), QString::fromStdString(board.name));
}

void TForm1::ShowServed(const client::ServedBoard& board) {
  if (served_ == nullptr) return;
  ShowScenes(board.scenes);
  for (const RelayRow& row : kRelayTable) {
    const std::optional<bool>& on = board.on[static_cast<std::size_t>(row.relay - 1)];
    if (board.available && on) {
      ShowRelayState(*this, row, *on);
    } else {
      ShowRelayUnknown(*this, row);
    }
  }
  SetBoardText(board.available ? kBoardReadyAtStart : kBoardNotConnected, board.available ? clLime : clRed);
  const QString reason = ServedText() + (board.available ? QString() : QStringLiteral("\n") + QString::fromStdString(board.problem));
  Panel3->setToolTip(reason);
  Panel3->setAccessibleDescription(reason);
}

void TForm1::ServedStopped() {
  const QString reason = QStringLiteral("%1: relayctl serve stopped").arg(
      QString::fromStdString(served_->IsRemote() ? served_->Found().name + " on " + served_->Server()
                                                 : served_->Found().port));
  const bool remote = served_->IsRemote();
  DropServed();
  for (const RelayRow& row : kRelayTable) ShowRelayUnknown(*this, row);
  ShowOpenFailed();
  SetBoardText(kBoardNotConnected, clRed);
  Panel3->setToolTip(reason);
  Panel3->setAccessibleDescription(reason);
  std::fprintf(stderr, "%s: %s\n", relay::ProgramName(), reason.toStdString().c_str());
  // The port, once the service has given it back (or a serve again).
  if (!remote) retakeAfterServe_->start();
}

void TForm1::DropServed() {
  if (served_ == nullptr) return;
  // Not deleted under its own queued call: later, from the event loop.
  served_->deleteLater();
  served_ = nullptr;
  ShowScenes({});
}
#else
bool TForm1::TakeServed(const std::string&) { return false; }
void TForm1::DropServed() {}
void TForm1::ListRemoteBoards() {}
#endif

void TForm1::Switch(const relay::SwitchRequest& request) {

  // A plan waiting for its dead time goes first: the press waits its turn.
  if (board_.PlanDue()) {
    waitingPresses_.push_back(request);
    return;
  }
  const relay::ApplyResult applied = board_.Begin(request);
  if (applied.refused()) return SayRefused(applied.refusal);
  if (!applied.commands.empty() && applied.switched.sent == 0 && !board_.PlanDue()) {
    // Said, so that a press is never met with nothing.
    const std::string text = board_.DescribeFailure() + "; nothing sent";
    std::fprintf(stderr, "%s: %s\n", relay::ProgramName(), text.c_str());
    SayInStatus(QString::fromStdString(text));
    Panel3->setToolTip(QString::fromStdString(text));
    Panel3->setAccessibleDescription(QString::fromStdString(text));
  }
  ShowPlanned(applied);
}

void TForm1::ShowPlanned(const relay::ApplyResult& applied) {
  if (applied.switched.sent > 0) EndStatusNote();  // carried out: the line is the board's again
  ShowSwitched(applied.commands, applied.switched.sent);
  if (const auto due = board_.PlanDue()) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*due - relay::BoardSession::Clock::now());
    planStep_->start(static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, 86'400'000)));
  }
  ShowIfLost();
  ArmTimeLimit();
}

void TForm1::PlanStepDue() {
  if (!board_.PlanDue()) {
    waitingPresses_.clear();
    return;
  }
  ShowPlanned(board_.ContinuePlan());
  // The presses made meanwhile, in order, until one waits again.
  while (!waitingPresses_.empty() && !board_.PlanDue()) {
    const relay::SwitchRequest next = waitingPresses_.front();
    waitingPresses_.pop_front();
    Switch(next);
  }
}

void TForm1::ShowSwitched(const std::vector<std::string>& commands, std::size_t taken) {
  for (std::size_t i = 0; i < taken; ++i) {
    const std::optional<relay::CommandEffect> effect = relay::EffectOf(commands[i]);
    if (!effect) continue;
    for (const RelayRow& row : kRelayTable) {
      if (effect->relay != 0 && effect->relay != row.relay) continue;
      // A board that does not answer: what was sent, not confirmed.
      if (boardSilent_) ShowRelaySent(*this, row, effect->on); else ShowRelayState(*this, row, effect->on);
    }
  }
}

void TForm1::SayRefused(const std::string& refusal) {
  const std::string text = board_.Described() + ": " + refusal + "; nothing sent";
  std::fprintf(stderr, "%s: %s\n", relay::ProgramName(), text.c_str());
  SayInStatus(QStringLiteral("Refused: ") + QString::fromStdString(refusal + "; nothing sent"));
  // The whole of it, with the port, where the mouse or a screen reader asks.
  const QString reason = QString::fromStdString(text);
  Panel3->setToolTip(reason);
  Panel3->setAccessibleDescription(reason);
}

void TForm1::ArmTimeLimit() {
  const auto due = board_.NextDeadline();
  if (!due) {
    timeLimit_->stop();
    return;
  }
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(*due - relay::BoardSession::Clock::now());
  // A timer's interval is an int of milliseconds: a far limit is looked at
  // again in a day.
  timeLimit_->start(static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, 86'400'000)));
}

void TForm1::TimeLimitReached() {
  for (const relay::Expiry& expiry : board_.RunDue()) {
    const std::string relay = RelayTitle(expiry.relay).toStdString();
    std::fprintf(stderr, "%s: %s switched off: on for its max_on (%lld s)%s\n", relay::ProgramName(),
                 relay.c_str(), static_cast<long long>(expiry.onFor.count() / 1000),
                 expiry.sent ? "" : "; the port did not take the command");
    if (expiry.sent) {
      const std::string off = relay::RelayOffCommand(expiry.relay);
      ShowSwitched({off}, 1);
    }
  }
  ShowIfLost();
  ArmTimeLimit();
}

void TForm1::Button39Click() { ShowAllRelays(true); }
void TForm1::Button40Click() { ShowAllRelays(false); }

// Each toggle acts on the relay the table binds to its button.
void TForm1::Button23Click() { ToggleRelay(RowOfButton(*this, Button23)); }
void TForm1::Button24Click() { ToggleRelay(RowOfButton(*this, Button24)); }
void TForm1::Button25Click() { ToggleRelay(RowOfButton(*this, Button25)); }
void TForm1::Button26Click() { ToggleRelay(RowOfButton(*this, Button26)); }
void TForm1::Button30Click() { ToggleRelay(RowOfButton(*this, Button30)); }
void TForm1::Button29Click() { ToggleRelay(RowOfButton(*this, Button29)); }
void TForm1::Button28Click() { ToggleRelay(RowOfButton(*this, Button28)); }
void TForm1::Button27Click() { ToggleRelay(RowOfButton(*this, Button27)); }
void TForm1::Button34Click() { ToggleRelay(RowOfButton(*this, Button34)); }
void TForm1::Button33Click() { ToggleRelay(RowOfButton(*this, Button33)); }
void TForm1::Button32Click() { ToggleRelay(RowOfButton(*this, Button32)); }
void TForm1::Button31Click() { ToggleRelay(RowOfButton(*this, Button31)); }
void TForm1::Button38Click() { ToggleRelay(RowOfButton(*this, Button38)); }
void TForm1::Button37Click() { ToggleRelay(RowOfButton(*this, Button37)); }
void TForm1::Button36Click() { ToggleRelay(RowOfButton(*this, Button36)); }
void TForm1::Button35Click() { ToggleRelay(RowOfButton(*this, Button35)); }
