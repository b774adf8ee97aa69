// The panel's one window. Its controls come from the design file Unit1.ui and
// keep the design's names (Button23, Panel1, Label9, ComboBox2, ...); its
// behaviour is the handlers below, named after their control and event.
// Every relay button and indicator is reached through the relay table
// (relay_table.h): the button numbers do not follow the relay numbers.
#pragma once

#include "board_config.h"
#include "board_session.h"
#include "port_scan.h"
#include "ui_Unit1.h"

#include <QWidget>

#include <array>
#include <deque>
#include <optional>
#include <set>
#include <string>

class QFileSystemWatcher;
#ifdef RELAYPANEL_SERVED_BOARDS
#include "served_link.h"
#else
class ServedLink;
#endif
class QSocketNotifier;
class QTimer;
struct RelayRow;
namespace relay {
struct LinkError;
}

class TForm1 : public QWidget, public Ui::TForm1 {
  Q_OBJECT

 public:
  // Builds the window from its design, wires every handler, and runs
  // FormCreate before the window is first shown. Form1 points at the window
  // from the start.
  explicit TForm1(QWidget* parent = nullptr);
  ~TForm1() override;

  // Asks the board for its relay states and shows them. Returns whether the
  // board answered (two bytes or more).
  bool RefreshRelayStates();

 public slots:
  void FormClose();
  void FormCreate();
  void Button23Click();
  void Button39Click();
  void Button40Click();
  void Button24Click();
  void Button25Click();
  void Button26Click();
  void Button30Click();
  void Button29Click();
  void Button28Click();
  void Button27Click();
  void Button34Click();
  void Button33Click();
  void Button32Click();
  void Button31Click();
  void Button38Click();
  void Button37Click();
  void Button36Click();
  void Button35Click();
  void ComboBox2Change();

  // "Relay 5", or "Relay 5: Garage door" for a relay the configuration names
  // on the board at the held port.
  QString RelayTitle(int relay) const;
  bool RelayNamed(int relay) const;

 protected:
  // The window system's close request runs FormClose.
  void closeEvent(QCloseEvent* event) override;

 private:
  void ToggleRelay(const RelayRow& row);
  // Lamps and captions after `commands`, of which the port took `taken`.
  void ShowSwitched(const std::vector<std::string>& commands, std::size_t taken);
  // A press the rules refuse: nothing is sent; the reason goes where a
  // failure's would (the status bar's tooltip and accessible description,
  // stderr).
  void SayRefused(const std::string& refusal);
  // The boards' configuration, read once at start-up; a file with a fault
  // is not used, and the reason stays in the status bar's tooltip.
  void ReadConfiguration();
  // The configured names and rules of the board at the held port (none when
  // the file has no such board), on the session and the relays' tooltips.
  void TakeBoardSettings();
  // The time limits (max_on) while the port is held: a timer for the next
  // one, which switches that relay off and says so.
  void ArmTimeLimit();
  void TimeLimitReached();
  void ShowAllRelays(bool on);
  // The held board's scenes (its configuration's, or its serve's): a row of
  // buttons, one a scene, between the notebook and the status bar, which
  // grows the window by its height; without scenes the window is as
  // designed. A press carries the scene out as one request under the rules.
  void ShowScenes(const std::vector<std::string>& names);
  void SceneClick(const std::string& name);
  // A press under the board's rules. A plan stops at an interlock's dead
  // time and goes on from a timer (PlanStepDue), so the window stays live;
  // presses made meanwhile wait their turn, in order.
  void Switch(const relay::SwitchRequest& request);
  void ShowPlanned(const relay::ApplyResult& applied);
  void PlanStepDue();
  // The status bar: Label9 names the port's state, Label12 and Panel3's
  // colour the board's.
  void SetUpKeyboard();
  // Screen readers and any colour scheme.
  void SetUpForEveryone();
  void SetPortText(const QString& text);
  void SetBoardText(const QString& text, const QColor& color);
  // Something the user should see at once (a refusal, a configuration that
  // is not used): the status line says it, in yellow (shortened to fit),
  // until the next press carried out gives the line back; the caller puts
  // the whole of it in the tooltip.
  void SayInStatus(const QString& text);
  void EndStatusNote();
  void ShowOpenFailed();
  // The status bar's accessible name is its two texts; a change is
  // announced.
  void AnnounceStatus();
  // After the configuration: red when no port is held, else lime when the
  // board answered (with `readyText`), yellow when it did not.
  void ShowLinkOutcome(bool boardAnswered, const QString& readyText);
  // Shows the states a probe of the held port read (a whole answer); true.
  bool ShowProbedStates(const relay::ProbedPort& probe);
  // Every lamp and caption as `states` says.
  void ShowStates(const relay::RelayStates& states);
  // The reason behind the status bar, in plain words with the port and its
  // device: the status bar's tooltip and accessible description, and for a
  // failure one line on stderr.
  void ExplainStatus(const relay::LinkError& error);

  // While a port is held its handle is watched, so that a board that goes
  // away shows at once, without a press. Bytes that arrive unasked while the
  // panel is idle are thrown away.
  void WatchHeldPort();
  void StopWatchingPort();
  void OnPortEvent();
  // If the board session gave the held port up as gone since the last look:
  // shows the not-opened state, and the port is taken back when it returns.
  // Returns whether it had.
  bool ShowIfLost();

  // Opens the port SelectedDeviceName names, configures and queries it, and
  // shows the outcome (a pick without the pause and close before it).
  void OpenSelectedPort();

  // The port list follows the ports: entries for ports that appear (probed
  // as the scan does), none for ports that went; a lost port that comes back
  // is taken back.
  void WatchPortList();
  void PortsChanged();
  static int EntryPort(const QString& entry);
  void InsertEntry(int port);  // in COM order, with the lowest free number
  void RemoveEntry(int port);
  // The entry of the port that went away while held: kept, selected, and
  // marked " (not there)" until it returns or another port is picked.
  void MarkEntryLost(int port, bool lost);
  // The selected entry without that mark.
  QString SelectedEntry() const;
  void TakeBack(int port);

  // A board a relayctl serve holds is shown and switched through the service
  // (served_link.h): its lamps from the service's events, presses as its API
  // requests. When the service stops, the board shows red and the port is
  // tried every second, through a serve again or held here.
  bool TakeServed(const std::string& port);
  void DropServed();
  // The boards of the serve named on the command line, as "NAME on HOST"
  // entries of the port list (asked off the window's thread); picking one
  // gives the held port back and goes through that serve.
  void ListRemoteBoards();
#ifdef RELAYPANEL_SERVED_BOARDS
  void ShowServed(const client::ServedBoard& board);
  void ServedStopped();
  QString ServedText() const;
  void TakeRemote(const std::string& name);
  ServedLink::Callbacks ServedCallbacks();
#endif

  QSocketNotifier* portWatch_ = nullptr;
  QFileSystemWatcher* portsWatch_ = nullptr;
  QTimer* portsSettle_ = nullptr;
  std::set<int> present_;  // ports whose device was there at the last look
  bool boardSilent_ = false;  // the port is open, the board did not answer its last query
  int lostPort_ = 0;       // the port that went away while held, until it returns
  // The board at the selected port, on the panel's link; its port name is
  // the one the status bar speaks of ("COM3").
  relay::BoardSession board_{"COM1", relay::PanelLink()};
  bool queryFailedOnPort_ = false;  // the last query failed on the port itself
  std::optional<relay::Configuration> config_;
  QString configProblem_;  // why the configuration is not used ("" when it is)
  // The status line's text and colour before SayInStatus, while it shows a note.
  std::optional<std::pair<QString, QColor>> beforeNote_;
  std::string configError_;  // the same for the rules: nothing is switched on
  std::array<QString, relay::kRelayCount> relayNames_;
  QTimer* timeLimit_ = nullptr;
  QTimer* planStep_ = nullptr;
  std::deque<relay::SwitchRequest> waitingPresses_;
  ServedLink* served_ = nullptr;  // a child of the window while the board is served
  QWidget* sceneRow_ = nullptr;
  std::vector<std::string> sceneNames_;  // as the row shows them
  QSize designSize_;                     // the window without the row
  QTimer* retakeAfterServe_ = nullptr;
};

// The one main window, set before its FormCreate runs.
extern TForm1* Form1;
