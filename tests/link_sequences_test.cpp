// The link's exact platform call sequences and the board protocol, against the
// scripted platform.
#include "board_protocol.h"
#include "port_names.h"
#include "port_scan.h"
#include "scripted_platform.h"
#include "serial_link.h"

#include <gtest/gtest.h>

#include <set>
#include <vector>

namespace {

using relaytest::ScriptedPlatform;
using Calls = std::vector<std::string>;

constexpr relay::Handle kPort = 7;

TEST(ConnectionSequence, OpenConfigureCloseInOrder) {
  ScriptedPlatform platform;
  platform.AddPort("COM1", kPort);

  relay::OpenPort("COM1");
  relay::ConfigurePort();
  relay::ClosePort();

  EXPECT_EQ(platform.Calls(), (Calls{
      "Open COM1",
      "GetTimeouts 7",
      "SetTimeouts 7 read=20+0/byte write=0+0/byte vmin=0 vtime=0",
      "GetState 7 length=28",
      "BuildDcb 9600,N,8,1",
      "SetState 7 9600,N,8,1 binary",
      "SetTimeouts 7 read=0+0/byte write=0+0/byte vmin=1 vtime=5",
      "Close 7",
  }));
  EXPECT_EQ(relay::PortHandle, kPort) << "the closed handle's value stays";
  EXPECT_EQ(relay::SavedTimeouts, ScriptedPlatform::kOwnTimeouts);
  EXPECT_EQ(platform.TimeoutsOf(kPort), ScriptedPlatform::kOwnTimeouts)
      << "the port has its own time-outs back";
}

TEST(ConnectionSequence, FailedOpenChangesNoPortAndKeepsSavedTimeouts) {
  ScriptedPlatform platform;
  platform.AddPort("COM1", kPort);
  relay::OpenPort("COM1");
  relay::ConfigurePort();
  relay::ClosePort();
  const relay::CommTimeouts savedBefore = relay::SavedTimeouts;
  platform.TakeCalls();

  relay::OpenPort("COM2");
  EXPECT_EQ(relay::PortHandle, relay::kInvalidHandle);
  relay::ConfigurePort();
  relay::ClosePort();

  // Every step is still issued, on the invalid handle, and none took.
  EXPECT_EQ(platform.Calls(), (Calls{
      "Open COM2",
      "GetTimeouts -1",
      "SetTimeouts -1 read=20+0/byte write=0+0/byte vmin=0 vtime=0",
      "GetState -1 length=28",
      "BuildDcb 9600,N,8,1",
      "SetState -1 9600,N,8,1 binary",
      "SetTimeouts -1 read=0+0/byte write=0+0/byte vmin=1 vtime=5",
      "Close -1",
  }));
  EXPECT_EQ(relay::SavedTimeouts, savedBefore);
  EXPECT_EQ(platform.TimeoutsOf(kPort), ScriptedPlatform::kOwnTimeouts) << "COM1 untouched";
  EXPECT_FALSE(relay::PortHeld());
}

// A port whose time-outs cannot be read or set would have reads without a
// deadline, or get another port's time-outs on close: it counts as not
// opened, and its line settings are never touched.
TEST(ConnectionSequence, PortWithoutTimeoutsCountsAsNotOpened) {
  struct Case {
    const char* fault;
    Calls expected;
  };
  const Case cases[] = {
      {"GetTimeouts", {"Open COM1", "GetTimeouts 7", "Close 7"}},
      {"SetTimeouts",
       {"Open COM1", "GetTimeouts 7",
        "SetTimeouts 7 read=20+0/byte write=0+0/byte vmin=0 vtime=0",
        "SetTimeouts 7 read=0+0/byte write=0+0/byte vmin=1 vtime=5", "Close 7"}},
  };
  for (const Case& c : cases) {
    ScriptedPlatform platform;
    platform.AddPort("COM1", kPort);
    if (std::string(c.fault) == "GetTimeouts") {
      platform.FailGetTimeouts(kPort);
    } else {
      platform.FailSetTimeouts(kPort);
    }
    relay::OpenPort("COM1");
    relay::ConfigurePort();
    EXPECT_EQ(platform.Calls(), c.expected) << c.fault;
    EXPECT_EQ(relay::PortHandle, relay::kInvalidHandle) << c.fault;
    EXPECT_FALSE(relay::PortHeld()) << c.fault;
    EXPECT_FALSE(platform.IsOpen(kPort)) << c.fault;
  }
}

TEST(ConnectionSequence, PortChangeGivesFirstPortItsTimeoutsAndSavesSecond) {
  ScriptedPlatform platform;
  platform.AddPort("A", 7);
  platform.AddPort("B", 8);
  relay::OpenPort("A");
  relay::ConfigurePort();
  relay::ClosePort();
  relay::OpenPort("B");
  relay::ConfigurePort();

  EXPECT_EQ(platform.TimeoutsOf(7), ScriptedPlatform::kOwnTimeouts);
  EXPECT_EQ(platform.TimeoutsOf(8).ReadTotalTimeoutConstant, 20u);
  EXPECT_EQ(relay::SavedTimeouts, ScriptedPlatform::kOwnTimeouts);
}

std::vector<int> AllPortNumbers() {
  std::vector<int> all;
  for (int n = relay::kFirstPortNumber; n <= relay::kLastPortNumber; ++n) all.push_back(n);
  return all;
}

// More ports than are held at once: every port still sees exactly one probe,
// the answers stay with their ports, and the link ends as one-by-one probing
// leaves it.
TEST(Probing, ManyPortsAreProbedInRoundsEachWithItsOwnCallsAndAnswer) {
  ScriptedPlatform platform;
  for (int n = 1; n <= 70; ++n) platform.AddPort(relay::ProbeDeviceName(n), 100 + n);
  platform.FailGetTimeouts(102);  // COM2: given up, not probed
  platform.AnswerQueries(105, {0x12, 0x34});
  platform.AnswerQueries(169, {0x01, 0x02, 0x03});
  platform.AnswerQueries(170, {0xab, 0xcd});

  const std::vector<int> candidates = AllPortNumbers();
  const std::vector<relay::ProbedPort> found =
      relay::ProbePorts(relay::PanelLink(), candidates, relay::PortMap::ReadCurrent());

  std::vector<int> ports;
  for (const relay::ProbedPort& p : found) ports.push_back(p.port);
  std::vector<int> expected{1};
  for (int n = 3; n <= 70; ++n) expected.push_back(n);
  EXPECT_EQ(ports, expected);
  ASSERT_EQ(found.size(), 69u);
  EXPECT_EQ(found[3].port, 5);
  EXPECT_EQ(found[3].replyCount, 2u);
  EXPECT_EQ(found[3].reply[0], 0x12);
  EXPECT_EQ(found[3].reply[1], 0x34);
  EXPECT_EQ(found[0].replyCount, 0u);
  EXPECT_EQ(found[68].replyCount, 2u);
  EXPECT_EQ(found[68].reply[0], 0xab);

  const Calls& calls = platform.Calls();
  for (int n = 1; n <= 70; ++n) {
    if (n == 2) continue;
    EXPECT_EQ(relaytest::CallsFor(calls, 100 + n), relaytest::ProbeCalls(100 + n)) << "COM" << n;
    EXPECT_FALSE(platform.IsOpen(100 + n)) << "COM" << n;
  }
  EXPECT_EQ(relaytest::CallsFor(calls, 102), (Calls{"GetTimeouts 102", "Close 102"}));

  // Held at once: from the first call on a handle to its close.
  std::set<std::string> held;
  std::size_t most = 0;
  for (const std::string& call : calls) {
    const std::string handle = call.substr(call.find(' ') + 1, 3);
    if (call.rfind("GetTimeouts ", 0) == 0) held.insert(handle);
    if (call.rfind("Close ", 0) == 0) held.erase(handle);
    most = std::max(most, held.size());
  }
  EXPECT_EQ(most, relay::kPortsAtOnce);

  // As after COM69's read (three bytes) and then COM70's (two).
  EXPECT_EQ(relay::ReplyCount, 2u);
  EXPECT_EQ(relay::ReplyBuffer[0], 0xab);
  EXPECT_EQ(relay::ReplyBuffer[1], 0xcd);
  EXPECT_EQ(relay::ReplyBuffer[2], 0x03);
  EXPECT_EQ(relay::PortHandle, relay::kInvalidHandle) << "COM998, tried last, did not open";
  EXPECT_FALSE(relay::PortHeld());
}

// A stop request between two opens: the ports the round holds go back unasked.
int g_stopAfter = 0;
bool StopAfterSomeOpens() { return g_stopAfter-- <= 0; }

TEST(Probing, AStopRequestGivesTheRoundBackUnasked) {
  ScriptedPlatform platform;
  for (int n = 1; n <= 3; ++n) platform.AddPort(relay::ProbeDeviceName(n), 100 + n);
  g_stopAfter = 2;
  const std::vector<int> candidates = AllPortNumbers();
  EXPECT_TRUE(relay::ProbePorts(relay::PanelLink(), candidates, relay::PortMap::ReadCurrent(), StopAfterSomeOpens)
                  .empty());
  const Calls& calls = platform.Calls();
  for (const relay::Handle h : {101, 102}) {
    EXPECT_EQ(relaytest::CallsFor(calls, h),
              (Calls{"GetTimeouts " + std::to_string(h),
                     "SetTimeouts " + std::to_string(h) + " read=20+0/byte write=0+0/byte vmin=0 vtime=0",
                     "GetState " + std::to_string(h) + " length=28",
                     "SetState " + std::to_string(h) + " 9600,N,8,1 binary",
                     "SetTimeouts " + std::to_string(h) + " read=0+0/byte write=0+0/byte vmin=1 vtime=5",
                     "Close " + std::to_string(h)}));
  }
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "Open \\\\.\\COM3  "), 0);
}

TEST(BoardProtocol, ThirtyTwoSwitchingCommands) {
  for (int relay = 1; relay <= relay::kRelayCount; ++relay) {
    const std::string code = relay < 10 ? "0" + std::to_string(relay) : std::to_string(relay);
    EXPECT_EQ(relay::RelayOnCommand(relay), code + "+//") << relay;
    EXPECT_EQ(relay::RelayOffCommand(relay), code + "-//") << relay;
  }
  EXPECT_EQ(relay::RelayOnCommand(5), "\x30\x35\x2B\x2F\x2F");
  EXPECT_EQ(relay::RelayOffCommand(12), "\x31\x32\x2D\x2F\x2F");
}

TEST(BoardProtocol, WhatACommandDoesToTheStates) {
  const std::pair<std::string, std::string> cases[] = {
      // command, the states after it from 1000000100000001
      {"05+//", "1000100100000001"}, {"01-//", "0000000100000001"}, {"16-//", "1000000100000000"},
      {"on//", "1111111111111111"},  {"off//", "0000000000000000"}, {"ask//", "1000000100000001"},
      {"17+//", "1000000100000001"}, {"00+//", "1000000100000001"}, {"5+//", "1000000100000001"},
      {"05*//", "1000000100000001"}, {"0a+//", "1000000100000001"}, {"05+/", "1000000100000001"},
  };
  for (const auto& [command, after] : cases) {
    relay::RelayStates states = relay::DecodeRelayStates(0x81, 0x01);
    relay::ApplyEffect(states, command);
    EXPECT_EQ(relay::StatesText(states), after) << command;
  }
}

TEST(BoardProtocol, SendCommandTransmitsOneCharacterPerCallInOrder) {
  for (const std::string& command : {relay::RelayOnCommand(7), relay::RelayOffCommand(10),
                                    std::string(relay::kAllOnCommand),
                                    std::string(relay::kAllOffCommand),
                                    std::string(relay::kStateQuery)}) {
    ScriptedPlatform platform;
    platform.AddPort("COM1", kPort);
    relay::OpenPort("COM1");
    platform.TakeCalls();

    EXPECT_TRUE(relay::SendCommand(command));

    Calls expected;
    for (const char c : command) expected.push_back("Transmit 7 " + std::string(1, c));
    EXPECT_EQ(platform.Calls(), expected);
    EXPECT_EQ(platform.Sent(kPort), command);
  }
}

TEST(BoardProtocol, ACommandCutShortStopsAtTheFirstCharacterNotTaken) {
  ScriptedPlatform platform;
  platform.AddPort("COM1", kPort);
  relay::OpenPort("COM1");
  platform.TakeOnly(kPort, 2);
  platform.TakeCalls();

  EXPECT_FALSE(relay::SendCommand("05+//"));
  EXPECT_EQ(platform.Calls(), (Calls{"Transmit 7 0", "Transmit 7 5", "Transmit 7 +"}));
  EXPECT_EQ(platform.Sent(kPort), "05");

  relay::OpenPort("missing");
  platform.TakeCalls();
  EXPECT_FALSE(relay::SendCommand("on//"));
  EXPECT_EQ(platform.Calls(), Calls{"Transmit -1 o"});
}

TEST(BoardProtocol, ReadReplyAsksForFiftyBytesAndKeepsTheRestOfTheBuffer) {
  ScriptedPlatform platform;
  platform.AddPort("COM1", kPort);
  relay::OpenPort("COM1");
  relay::ConfigurePort();
  platform.QueueReply(kPort, {0xAA, 0xBB, 0xCC});
  platform.TakeCalls();

  relay::ReadReply();
  EXPECT_EQ(platform.Calls(), Calls{"Read 7 50"});
  EXPECT_EQ(relay::ReplyCount, 3u);

  platform.QueueReply(kPort, {0x11});
  relay::ReadReply();
  EXPECT_EQ(relay::ReplyCount, 1u);
  EXPECT_EQ(relay::ReplyBuffer[0], 0x11);
  EXPECT_EQ(relay::ReplyBuffer[1], 0xBB) << "bytes a read did not write stay";

  relay::ReadReply();  // nothing arrives
  EXPECT_EQ(relay::ReplyCount, 0u);
  EXPECT_EQ(relay::ReplyBuffer[0], 0x11);

  // 60 bytes waiting: the read takes 50, the rest wait for the next one.
  platform.QueueReply(kPort, std::vector<std::uint8_t>(60, 0x5A));
  relay::ReadReply();
  EXPECT_EQ(relay::ReplyCount, 50u);
  relay::ReadReply();
  EXPECT_EQ(relay::ReplyCount, 10u);
}

TEST(BoardProtocol, DecodeRelayStates) {
  struct Case {
    std::uint8_t b0, b1;
    std::vector<int> on;
  };
  const Case cases[] = {
      {0x80, 0x00, {1}},
      {0x01, 0x80, {8, 9}},
      {0x81, 0x01, {1, 8, 16}},
      {0x80, 0x01, {1, 16}},
      {0x00, 0x00, {}},
      {0xFF, 0xFF, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}},
      {0x40, 0x02, {2, 15}},
  };
  for (const Case& c : cases) {
    relay::RelayStates expected{};
    for (const int relay : c.on) expected[static_cast<std::size_t>(relay - 1)] = true;
    EXPECT_EQ(relay::DecodeRelayStates(c.b0, c.b1), expected)
        << std::hex << int{c.b0} << " " << int{c.b1};

    relay::ReplyBuffer = {};
    relay::ReplyBuffer[0] = c.b0;
    relay::ReplyBuffer[1] = c.b1;
    relay::ReplyBuffer[2] = 0xFF;  // a third byte is not looked at
    EXPECT_EQ(relay::DecodeRelayStates(), expected);
  }
}

TEST(BoardProtocol, AnyTwoBytesRoundTrip) {
  for (int b0 = 0; b0 < 256; ++b0) {
    for (int b1 = 0; b1 < 256; b1 += 17) {
      const auto bytes = relay::EncodeRelayStates(
          relay::DecodeRelayStates(static_cast<std::uint8_t>(b0), static_cast<std::uint8_t>(b1)));
      ASSERT_EQ(bytes[0], b0);
      ASSERT_EQ(bytes[1], b1);
    }
  }
}

}  // namespace
