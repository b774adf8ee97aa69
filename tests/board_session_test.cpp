// Board sessions on pseudo-terminal boards that answer in lock-step: several
// links in one thread, a missed answer asked again, a lost board given up.
#include "board_session.h"
#include "pumped_board.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

namespace {

using relaytest::BoardPumpingPlatform;
using relaytest::BoardWith;
using relaytest::PumpedBoard;

// Gives the terminal at `path` VMIN and VTIME of its own, as another program
// may have left them; returns what it has afterwards.
std::pair<int, int> SetReadTimeouts(const std::string& path, int vmin, int vtime) {
  const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY);
  termios tio{};
  ::tcgetattr(fd, &tio);
  tio.c_cc[VMIN] = static_cast<cc_t>(vmin);
  tio.c_cc[VTIME] = static_cast<cc_t>(vtime);
  ::tcsetattr(fd, TCSANOW, &tio);
  ::tcgetattr(fd, &tio);
  ::close(fd);
  return {tio.c_cc[VMIN], tio.c_cc[VTIME]};
}

std::pair<int, int> Saved(relay::BoardSession& session) {
  return {session.link().SavedTimeouts.vmin, session.link().SavedTimeouts.vtime};
}

TEST(BoardSessions, TwoInOneThreadEachKeepTheirOwnPortTimeoutsAndReply) {
  PumpedBoard first(BoardWith("8101"));
  PumpedBoard second(BoardWith("4002"));
  SetReadTimeouts(first.SlavePath(), 3, 7);
  SetReadTimeouts(second.SlavePath(), 9, 2);
  BoardPumpingPlatform platform({&first, &second});

  relay::BoardSession a(first.SlavePath());
  relay::BoardSession b(second.SlavePath());
  ASSERT_TRUE(a.Open()) << a.DescribeFailure();
  ASSERT_TRUE(b.Open()) << b.DescribeFailure();
  EXPECT_EQ(Saved(a), std::make_pair(3, 7));
  EXPECT_EQ(Saved(b), std::make_pair(9, 2));

  // Interleaved: every operation of one between two of the other.
  EXPECT_TRUE(a.Send("05+//"));
  const relay::AskResult bAsked = b.Ask();
  EXPECT_TRUE(a.Send("01-//"));
  const relay::AskResult aAsked = a.Ask();
  EXPECT_TRUE(b.Send("on//"));
  EXPECT_EQ(b.link().ReplyBuffer[0], 0x40) << "b's reply stays b's";
  EXPECT_EQ(b.link().ReplyBuffer[1], 0x02);
  EXPECT_EQ(a.link().ReplyBuffer[0], 0x09) << "relay 1 off, 5 and 8 on";
  EXPECT_EQ(a.link().ReplyBuffer[1], 0x01);
  ASSERT_TRUE(aAsked.answered());
  ASSERT_TRUE(bAsked.answered());
  EXPECT_EQ(relay::StatesText(aAsked.states), "0000100100000001");
  EXPECT_EQ(relay::StatesText(bAsked.states), "0100000000000010");

  EXPECT_EQ(first.TakeReceived(), "05+//01-//ask//");
  EXPECT_EQ(second.TakeReceived(), "ask//on//");

  // Each port gets its own time-outs back, and no device is named as held.
  EXPECT_EQ(a.Device(), first.SlavePath());
  a.Close();
  b.Close();
  EXPECT_EQ(a.Device(), "");
  EXPECT_EQ(b.link().HeldPortPath(), "");
  EXPECT_EQ(SetReadTimeouts(first.SlavePath(), 3, 7), std::make_pair(3, 7));
  EXPECT_EQ(SetReadTimeouts(second.SlavePath(), 9, 2), std::make_pair(9, 2));
}

TEST(BoardSessions, ALostBoardIsGivenUpAndTheOtherGoesOn) {
  PumpedBoard first(BoardWith("0000"));
  PumpedBoard second(BoardWith("0000"));
  BoardPumpingPlatform platform({&first, &second});
  relay::BoardSession a(first.SlavePath());
  relay::BoardSession b(second.SlavePath());
  ASSERT_TRUE(a.Open());
  ASSERT_TRUE(b.Open());

  first.Unplug();
  EXPECT_TRUE(a.CheckLost());
  EXPECT_FALSE(a.Held());
  EXPECT_EQ(a.LastError().step, relay::LinkStep::Gone);
  EXPECT_EQ(a.DescribeFailure(), first.SlavePath() + " (" + first.SlavePath() +
                                     "): the board went away (unplugged?)");
  EXPECT_EQ(a.Ask().outcome, relay::AskOutcome::NotHeld);

  EXPECT_FALSE(b.CheckLost());
  EXPECT_TRUE(b.Send("03+//"));
  EXPECT_EQ(b.Ask().outcome, relay::AskOutcome::Answered);
  EXPECT_EQ(b.LastError().step, relay::LinkStep::None);
  EXPECT_EQ(second.TakeReceived(), "03+//ask//");
}

}  // namespace
