// The rules as the board session enforces them, on pseudo-terminal boards in
// lock-step and on the scripted platform: interlocks (the exact bytes at the
// board, refusals that send nothing, the dead time), pulses and max_on.
#include "board_session.h"
#include "relay_arguments.h"
#include "pumped_board.h"
#include "scripted_platform.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>

namespace {

using namespace std::chrono_literals;
using relay::BoardRules;
using relay::SwitchRequest;
using relaytest::BoardPumpingPlatform;
using relaytest::BoardWith;
using relaytest::PumpedBoard;
using TimePoint = relay::BoardSession::Clock::time_point;

// Relays 3 and 4 with 200 ms between them, 7, 8 and 9 with none; relay 5
// pulses for 500 ms; relay 1 may stay on 30 minutes, relay 2 two hours.
BoardRules TestRules() {
  BoardRules rules;
  rules.interlocks = {{{3, 4}, 200ms}, {{7, 8, 9}, 0ms}};
  rules.pulse[4] = 500ms;
  rules.maxOn[0] = 30min;
  rules.maxOn[1] = 2h;
  return rules;
}

TEST(Interlocks, BytesAtTheBoardAndWhatItEndsWith) {
  struct Case {
    const char* what;
    std::string start;  // the board's states, as it answers them
    SwitchRequest request;
    std::string refusal;
    std::string wire;   // every byte the board receives
    std::string endOn;  // the relays on afterwards
  };
  const Case cases[] = {
      {"none of its group on", "0000", SwitchRequest::Relay(3, true), "", "ask//03+//", "3"},
      {"the other of its group on", "1000", SwitchRequest::Relay(3, true), "", "ask//04-//03+//", "3"},
      {"two others on, no dead time", "0180", SwitchRequest::Relay(7, true), "",
       "ask//08-//09-//07+//", "7"},
      {"already on", "2000", SwitchRequest::Relay(3, true), "", "ask//03+//", "3"},
      {"off needs no states", "1000", SwitchRequest::Relay(4, false), "", "04-//", "none"},
      {"a relay of no group", "1000", SwitchRequest::Relay(5, true), "", "05+//", "4 5"},
      {"off and on of one group in one request", "1000",
       SwitchRequest::Relays({{3, true}, {4, false}}), "", "ask//04-//03+//", "3"},
      {"two of one group on", "0000", SwitchRequest::Relays({{3, true}, {4, true}}),
       "relays 3 and 4 are interlocked: at most one of them may be on", "", "none"},
      {"three of one group", "0000", SwitchRequest::Relays({{7, true}, {9, true}, {8, true}}),
       "relays 7, 8 and 9 are interlocked: at most one of them may be on", "", "none"},
      {"all on", "0000", SwitchRequest::All(true),
       "all on is refused: relays 3 and 4 are interlocked (at most one of them may be on)", "", "none"},
      {"all off", "1800", SwitchRequest::All(false), "", "off//", "none"},
      {"a whole state: the other goes off first", "1800",
       SwitchRequest::Exact({false, false, true, false, true}), "", "ask//04-//03+//", "3 5"},
      {"a whole state: all off first, where nothing stays on, then the dead time", "d000",
       SwitchRequest::Exact({false, false, true}), "", "ask//off//03+//", "3"},
      {"a whole state: relay 1 stays on, so no all off", "d000",
       SwitchRequest::Exact({true, false, true}), "", "ask//02-//04-//03+//", "1 3"},
      {"a whole state with two of a group", "0000",
       SwitchRequest::Exact({false, false, true, true}),
       "relays 3 and 4 are interlocked: at most one of them may be on", "", "none"},
  };
  for (const Case& c : cases) {
    PumpedBoard board(BoardWith(c.start));
    BoardPumpingPlatform platform({&board});
    relay::BoardSession session(board.SlavePath());
    session.SetRules(TestRules());
    ASSERT_TRUE(session.Open()) << session.DescribeFailure();
    const relay::ApplyResult result = session.Apply(c.request);
    EXPECT_EQ(result.refusal, c.refusal) << c.what;
    EXPECT_EQ(result.complete(), c.refusal.empty()) << c.what;
    EXPECT_EQ(board.TakeReceived(), c.wire) << c.what;
    EXPECT_EQ(relay::OnRelaysText(board.Model().States()), c.endOn) << c.what;
  }
}

// A request for several relays whose board's states are known (a scene, a
// group, several relays at once) sends nothing for a relay already as asked,
// and may start with an all-command where nothing flashes; the rest in the
// order asked for. A single relay is always sent.
TEST(SeveralRelays, NoCommandForARelayAlreadyAsAsked) {
  struct Case {
    const char* what;
    bool interlocked;                  // under TestRules(), or no rules
    std::optional<std::string> holds;  // the board's states ("1,9"), when known
    SwitchRequest request;
    std::string plan;  // the commands, a pause before one as "(200ms)"
  };
  const Case cases[] = {
      {"relay 1 already on", false, "1", SwitchRequest::Relays({{1, true}, {2, true}, {9, false}}), "02+//"},
      {"states not known: each relay", false, std::nullopt,
       SwitchRequest::Relays({{1, true}, {2, true}, {9, false}}), "01+//02+//09-//"},
      {"the order asked for", false, "none", SwitchRequest::Relays({{5, true}, {3, true}, {4, true}}),
       "05+//03+//04+//"},
      {"ons and offs mixed, in the order asked for", false, "2,3,9",
       SwitchRequest::Relays({{3, false}, {1, true}, {2, false}}), "03-//01+//02-//"},
      {"all already as asked", false, "1,2", SwitchRequest::Relays({{1, true}, {2, true}, {3, false}}), ""},
      {"a scene of 8 where one matched", false, "8",
       SwitchRequest::Relays({{1, true}, {2, true}, {3, true}, {4, true}, {5, false}, {6, false}, {7, false},
                              {8, true}}),
       "01+//02+//03+//04+//"},
      {"the only relays on, off: all off", false, "1,2,3",
       SwitchRequest::Relays({{1, false}, {2, false}, {3, false}}), "off//"},
      {"relay 9 stays on: each relay", false, "1,2,3,9",
       SwitchRequest::Relays({{1, false}, {2, false}, {3, false}}), "01-//02-//03-//"},
      {"one relay already on is still sent", false, "1", SwitchRequest::Relays({{1, true}}), "01+//"},
      {"interlocked: its other off, the dead time, then the rest", true, "4",
       SwitchRequest::Relays({{5, true}, {3, true}}), "04-//(200ms)05+//03+//"},
      {"interlocked: relay 3 already on", true, "3", SwitchRequest::Relays({{5, true}, {3, true}}), "05+//"},
      {"interlocked: all off first, never all on", true, "4,16",
       SwitchRequest::Relays({{3, true}, {5, true}, {16, false}}), "off//(200ms)03+//05+//"},
  };
  for (const Case& c : cases) {
    const std::optional<relay::RelayStates> holds =
        c.holds ? relay::ParseState(*c.holds) : std::optional<relay::RelayStates>();
    ASSERT_EQ(holds.has_value(), c.holds.has_value()) << c.what;
    std::string plan;
    for (const relay::Step& step : relay::PlanSwitch(c.interlocked ? TestRules() : BoardRules{}, c.request, holds)) {
      if (step.pauseBefore.count() > 0) plan += "(" + std::to_string(step.pauseBefore.count()) + "ms)";
      plan += step.command;
    }
    EXPECT_EQ(plan, c.plan) << c.what;
  }
}

TEST(Interlocks, WithoutInterlocksEveryRequestIsSentAsAskedWithoutAQuery) {
  PumpedBoard board(BoardWith("0000"));
  BoardPumpingPlatform platform({&board});
  relay::BoardSession session(board.SlavePath());
  ASSERT_TRUE(session.Open());
  EXPECT_TRUE(session.Apply(SwitchRequest::Relays({{4, true}, {3, true}})).complete());
  EXPECT_TRUE(session.Apply(SwitchRequest::All(true)).complete());
  EXPECT_EQ(board.TakeReceived(), "04+//03+//on//");
}

TEST(Interlocks, TheDeadTimePassesBetweenTheOffAndTheOnAtTheBoard) {
  PumpedBoard board(BoardWith("1000"));
  BoardPumpingPlatform platform({&board});
  relay::BoardSession session(board.SlavePath());
  session.SetRules(TestRules());
  ASSERT_TRUE(session.Open());
  ASSERT_TRUE(session.Apply(SwitchRequest::Relay(3, true)).complete());
  const auto& arrivals = board.Arrivals();
  ASSERT_EQ(arrivals.size(), 3u);
  EXPECT_EQ(arrivals[1].bytes, "04-//");
  EXPECT_EQ(arrivals[2].bytes, "03+//");
  // The board takes each command when the link reads after it: the off
  // before the wait began, the on after it ended.
  EXPECT_GE(arrivals[2].at - arrivals[1].at, 200ms);
}

// The commands and waits a session sent on the scripted platform: "ask//",
// "sleep 200", ...
std::vector<std::string> CommandsAndWaits(const std::vector<std::string>& calls) {
  std::vector<std::string> seen;
  std::string command;
  for (const std::string& call : calls) {
    if (call.starts_with("Transmit ")) {
      command += call.back();
      if (command.ends_with("//")) seen.push_back(std::exchange(command, {}));
    } else if (call.starts_with("Sleep ")) {
      seen.push_back("sleep " + call.substr(6));
    }
  }
  return seen;
}

TEST(Interlocks, ABoardThatDoesNotAnswerHasTheOthersOfTheGroupSwitchedOff) {
  relaytest::ScriptedPlatform platform;
  platform.AddPort("COM1", 7);
  relay::BoardSession session("COM1");
  session.SetRules(TestRules());
  ASSERT_TRUE(session.Open());
  platform.TakeCalls();
  EXPECT_TRUE(session.Apply(SwitchRequest::Relay(4, true)).complete());
  EXPECT_EQ(CommandsAndWaits(platform.TakeCalls()),
            (std::vector<std::string>{"ask//", "ask//", "03-//", "sleep 200", "04+//"}));
  // A whole state from unknown states: every other relay off by its own
  // command (an all-off would flash a relay that is on and stays on), then
  // the ons.
  EXPECT_TRUE(session.Apply(SwitchRequest::Exact({false, false, false, true, false, false, true})).complete());
  EXPECT_EQ(CommandsAndWaits(platform.TakeCalls()),
            (std::vector<std::string>{"ask//", "ask//", "01-//", "02-//", "03-//", "05-//", "06-//", "08-//", "09-//",
                                      "10-//", "11-//", "12-//", "13-//", "14-//", "15-//", "16-//", "sleep 200",
                                      "04+//", "07+//"}));
}

TEST(Interlocks, APortGoneUnderTheQuerySendsNothingAndSaysSo) {
  relaytest::ScriptedPlatform platform;
  platform.AddPort("COM1", 7);
  relay::BoardSession session("COM1");
  session.SetRules(TestRules());
  ASSERT_TRUE(session.Open());
  platform.Unplug(7);
  platform.TakeCalls();
  const relay::ApplyResult result = session.Apply(SwitchRequest::Relay(3, true));
  EXPECT_FALSE(result.complete());
  EXPECT_EQ(result.switched.sent, 0u);
  EXPECT_EQ(result.commands, (std::vector<std::string>{"04-//", "03+//"}));
  EXPECT_EQ(session.LastError().step, relay::LinkStep::Gone);
  // The query's first character was tried, and nothing after it.
  const std::vector<std::string> calls = platform.TakeCalls();
  EXPECT_EQ(std::count_if(calls.begin(), calls.end(),
                          [](const std::string& call) { return call.starts_with("Transmit"); }),
            1);
}

// A session on a pumped board whose clock the test moves.
struct TimedSession {
  explicit TimedSession(const std::string& start) : board(BoardWith(start)), platform({&board}),
                                                    session(board.SlavePath()) {
    session.SetRules(TestRules());
    session.SetClock([this] { return now; });
    EXPECT_TRUE(session.Open());
  }
  TimePoint now{};
  PumpedBoard board;
  BoardPumpingPlatform platform;
  relay::BoardSession session;
};

// For an event loop: the plan stops at the dead time, nothing waits on it,
// and the rest goes out once it is due; a pulse's length counts from its on.
TEST(Interlocks, BeginKeepsThePlanAfterTheDeadTimeForLater) {
  TimedSession t("1000");  // relay 4 on
  const relay::ApplyResult begun = t.session.BeginPulse(3, 500ms);
  EXPECT_TRUE(begun.waiting);
  EXPECT_FALSE(begun.complete());
  EXPECT_EQ(begun.switched.sent, 1u);
  EXPECT_EQ(t.board.TakeReceived(), "ask//04-//");
  EXPECT_EQ(t.session.PlanDue(), t.now + 200ms);
  t.now += 199ms;
  const relay::ApplyResult early = t.session.ContinuePlan();
  EXPECT_TRUE(early.waiting);
  EXPECT_EQ(t.board.TakeReceived(), "");
  EXPECT_TRUE(t.session.Pulsing().empty());
  t.now += 1ms;
  const relay::ApplyResult done = t.session.ContinuePlan();
  EXPECT_TRUE(done.complete());
  EXPECT_FALSE(done.waiting);
  EXPECT_EQ(done.switched.sent, 2u);
  EXPECT_EQ(done.commands, (std::vector<std::string>{"04-//", "03+//"}));
  EXPECT_EQ(t.board.TakeReceived(), "03+//");
  EXPECT_FALSE(t.session.PlanDue());
  EXPECT_EQ(t.session.Pulsing(), std::vector<int>{3});
  EXPECT_EQ(t.session.NextDeadline(), t.now + 500ms);
  EXPECT_TRUE(t.session.ContinuePlan().commands.empty());

  // A port given back drops the waiting rest: nothing more is sent.
  ASSERT_TRUE(t.session.Begin(SwitchRequest::Relay(4, true)).waiting);
  EXPECT_EQ(t.board.TakeReceived(), "ask//03-//");
  t.session.Close();
  EXPECT_FALSE(t.session.PlanDue());
  t.now += 1s;
  EXPECT_TRUE(t.session.ContinuePlan().commands.empty());
  EXPECT_EQ(t.board.TakeReceived(), "");
}

TEST(Pulses, OnForTheLengthThenOffAndTheInterlockObeyed) {
  TimedSession t("0000");
  ASSERT_TRUE(t.session.StartPulse(5, 500ms).complete());
  EXPECT_EQ(t.session.Pulsing(), std::vector<int>{5});
  EXPECT_EQ(t.session.NextDeadline(), t.now + 500ms);
  t.now += 499ms;
  EXPECT_TRUE(t.session.RunDue().empty());
  t.now += 1ms;
  const std::vector<relay::Expiry> ended = t.session.RunDue();
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0].relay, 5);
  EXPECT_EQ(ended[0].why, relay::Expiry::Why::PulseEnded);
  EXPECT_EQ(ended[0].onFor, 500ms);
  EXPECT_TRUE(ended[0].sent);
  EXPECT_TRUE(t.session.Pulsing().empty());
  EXPECT_EQ(t.board.TakeReceived(), "05+//05-//");

  // A pulse of an interlocked relay switches the other off first.
  ASSERT_TRUE(t.session.Apply(SwitchRequest::Relay(4, true)).complete());
  t.board.TakeReceived();
  ASSERT_TRUE(t.session.StartPulse(3, 100ms).complete());
  EXPECT_EQ(t.board.TakeReceived(), "ask//04-//03+//");
  // Told to end: every pulse ends at once.
  const std::vector<relay::Expiry> cut = t.session.EndPulses();
  ASSERT_EQ(cut.size(), 1u);
  EXPECT_EQ(cut[0].why, relay::Expiry::Why::Ending);
  EXPECT_EQ(t.board.TakeReceived(), "03-//");
  EXPECT_EQ(relay::OnRelaysText(t.board.Model().States()), "none");
  EXPECT_FALSE(t.session.NextDeadline().has_value());
}

TEST(MaxOn, CountedFromFirstSeenOrSwitchedOnAndAcrossReconnects) {
  TimedSession t("8000");  // relay 1 is on when the session first asks
  ASSERT_TRUE(t.session.Ask().answered());
  const TimePoint seen = t.now;
  t.now += 1min;
  ASSERT_TRUE(t.session.Apply(SwitchRequest::Relay(2, true)).complete());
  EXPECT_EQ(t.session.NextDeadline(), seen + 30min);

  // Given back and held again: relay 1 still on, the count goes on.
  t.session.Close();
  EXPECT_FALSE(t.session.NextDeadline().has_value()) << "nothing is due without the port";
  t.now += 10min;
  ASSERT_TRUE(t.session.Open());
  ASSERT_TRUE(t.session.Ask().answered());
  EXPECT_EQ(t.session.NextDeadline(), seen + 30min);

  t.now = seen + 30min;
  std::vector<relay::Expiry> expired = t.session.RunDue();
  ASSERT_EQ(expired.size(), 1u);
  EXPECT_EQ(expired[0].relay, 1);
  EXPECT_EQ(expired[0].why, relay::Expiry::Why::MaxOn);
  EXPECT_EQ(expired[0].onFor, 30min);
  EXPECT_EQ(t.session.NextDeadline(), seen + 1min + 2h);

  // Switched off and on again: counted afresh.
  ASSERT_TRUE(t.session.Apply(SwitchRequest::Relay(2, false)).complete());
  ASSERT_TRUE(t.session.Apply(SwitchRequest::Relay(2, true)).complete());
  EXPECT_EQ(t.session.NextDeadline(), t.now + 2h);
  EXPECT_EQ(t.board.TakeReceived(), "ask//02+//ask//01-//02-//02+//");
  EXPECT_EQ(relay::OnRelaysText(t.board.Model().States()), "2");
}

}  // namespace
