// Shared set-up for the window's tests: a scripted platform with ports that
// answer to every name the panel uses for them, and the window built on it.
#pragma once

#include "Unit1.h"
#include "board_protocol.h"
#include "port_scan.h"
#include "relay_table.h"
#include "scripted_platform.h"
#include "vcl_colors.h"

#include <unistd.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace relaytest {

// Port n answers to its probe name, its selection name and, for port 1, to
// "COM1".
inline void AddComPort(ScriptedPlatform& platform, int n, relay::Handle handle) {
  platform.AddPort(relay::ProbeDeviceName(n), handle);
  platform.AddPort("\\\\.\\COM" + std::to_string(n), handle);
  if (n == 1) platform.AddPort("COM1", handle);
}

// What each relay shows: its caption and its lamp: "on" (lime), "unknown"
// (hatched), "sent on" (lime hatched) or "off".
struct ShownRelay {
  QString caption;
  QString lamp;
  bool operator==(const ShownRelay&) const = default;
};

inline std::vector<ShownRelay> Shown(TForm1& form) {
  std::vector<ShownRelay> shown;
  for (const RelayRow& row : kRelayTable) {
    const QWidget* lamp = row.Indicator(form);
    const QBrush brush = lamp->palette().brush(QPalette::Window);
    const bool hatched = brush.style() == Qt::TexturePattern;
    const QString look = brush.style() == Qt::SolidPattern && brush.color() == clLime ? "on"
                         : hatched && brush.texture().toImage().pixelColor(0, 0) == clLime ? "sent on"
                         : hatched                                                          ? "unknown"
                                                                                            : "off";
    shown.push_back({row.Button(form)->text(), look});
  }
  return shown;
}

// What `step` writes to stderr.
inline QString CaptureStderr(const std::function<void()>& step) {
  std::fflush(stderr);
  const int saved = ::dup(STDERR_FILENO);
  FILE* file = std::tmpfile();
  ::dup2(::fileno(file), STDERR_FILENO);
  step();
  std::fflush(stderr);
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  std::rewind(file);
  QString text;
  char buffer[512];
  while (std::fgets(buffer, sizeof buffer, file) != nullptr) text += QString::fromLocal8Bit(buffer);
  std::fclose(file);
  return text;
}

// Every lamp unknown, every button with its design caption.
inline std::vector<ShownRelay> AllUnknown() {
  std::vector<ShownRelay> expected;
  for (int relay = 1; relay <= 16; ++relay) expected.push_back({OnCaption(relay), "unknown"});
  return expected;
}

// All sixteen shown as `states` encodes (relay n at index n-1).
inline std::vector<ShownRelay> Expected(std::uint8_t byte0, std::uint8_t byte1) {
  std::vector<ShownRelay> expected;
  const relay::RelayStates states = relay::DecodeRelayStates(byte0, byte1);
  for (int relay = 1; relay <= 16; ++relay) {
    const bool on = states[static_cast<std::size_t>(relay - 1)];
    expected.push_back({on ? OffCaption(relay) : OnCaption(relay), on ? "on" : "off"});
  }
  return expected;
}

}  // namespace relaytest
