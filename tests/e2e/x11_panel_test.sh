#!/bin/bash
# End to end in a real X server, as a user would: Xvfb, two simulated boards
# through a ports directory, the relaypanel process, clicks and keys by
# xdotool, screenshots read back for the colours, and a close request as a
# window manager sends it.
# usage: x11_panel_test.sh RELAYPANEL RELAYBOARD_SIM X11_CLOSE_REQUEST PORT_PROBE
set -uo pipefail
panel_exe=$1 sim_exe=$2 close_request=$3 port_probe=$4
here=$(cd "$(dirname "$0")" && pwd)
source "$here/../../scripts/boards.sh"

skip() { echo "SKIPPED: $*"; exit 77; }
fail() { echo "FAILED: $*"; exit 1; }
for tool in Xvfb xdotool import; do
  command -v "$tool" >/dev/null || skip "$tool is not installed, no X server to test in"
done
convert=/usr/bin/convert  # ImageMagick's own, not any stand-in earlier on PATH
[[ -x $convert ]] || skip "ImageMagick's convert is not installed"

work=$(mktemp -d "${TMPDIR:-/tmp}/relaypanel-x11.XXXXXX")
xvfb_pid='' panel_pid=''
cleanup() {
  [[ -n $panel_pid ]] && kill "$panel_pid" 2>/dev/null
  boards_stop
  # Gone before the next test's X server looks for a free display.
  [[ -n $xvfb_pid ]] && { kill "$xvfb_pid" 2>/dev/null; wait "$xvfb_pid" 2>/dev/null; }
  rm -rf "$work"
}
trap cleanup EXIT

# The X server picks a free display and tells us its number.
Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp -fp built-ins 3>"$work/display" 2>"$work/xvfb.log" &
xvfb_pid=$!
for ((i = 0; i < 1000; i++)); do [[ -s $work/display ]] && break; sleep 0.01; done
[[ -s $work/display ]] || skip "no X server could be started: $(head -c 300 "$work/xvfb.log")"
export DISPLAY=:$(head -n1 "$work/display")
# Taking connections: on a busy machine the number can come before that.
for ((i = 0; i < 200; i++)); do xdpyinfo >/dev/null 2>&1 && break; sleep 0.05; done
xdpyinfo >/dev/null 2>&1 || fail "the X server on $DISPLAY takes no connection: $(head -c 300 "$work/xvfb.log")"

boards_init "$work" "$sim_exe"
board_start 1 "$work/com1.out" --state 8101 --log "$work/com1.log"
board_start 3 "$work/com3.out" --silent --log "$work/com3.log"
boards_wait || fail "boards did not start"

XDG_CONFIG_HOME=$work "$panel_exe" 2>"$work/panel.err" 9>&- &
panel_pid=$!
# Looked for again should xdotool fail to reach the server (seen once on a
# busy machine right after the server took its first connection).
wid='' deadline=$((SECONDS + 60))
while [[ -z $wid && $SECONDS -lt $deadline ]]; do
  wid=$(timeout 10 xdotool search --sync --onlyvisible --name '^Velmora Duvad Irivuzo 2 - ver1\.0 / 9600$' \
          2>>"$work/xdotool.err" | head -n1)
  [[ -n $wid ]] || sleep 0.5
done
[[ -n $wid ]] || fail "the panel's window did not appear: xdotool: $(tail -c 300 "$work/xdotool.err");" \
  "the X server: $(tail -c 300 "$work/xvfb.log"); the panel: $(tail -c 300 "$work/panel.err")"

# Colour of window pixel (x, y) as RRGGBB.
pixel() {
  import -window "$wid" "$work/shot.png" 2>/dev/null || return 1
  "$convert" "$work/shot.png" -format "%[hex:p{$1,$2}]" info: 2>/dev/null | cut -c1-6
}
# Waits up to 30 s for pixel (x, y) to be (or, with !, not to be) a colour.
wait_pixel() {
  local x=$1 y=$2 want=$3 seen=''
  for ((i = 0; i < 300; i++)); do
    seen=$(pixel "$x" "$y")
    if [[ $want == !* ]]; then [[ -n $seen && $seen != "${want#!}" ]] && return 0
    else [[ $seen == "$want" ]] && return 0; fi
    sleep 0.1
  done
  fail "pixel $x,$y is $seen, wanted $want"
}
# Every byte a board received, as text (the hex before each log line's "|").
received() {
  local hex='' line
  while read -r _ line; do
    [[ $line == '!'* ]] && continue
    hex+=" ${line%%|*}"
  done <"$1"
  for byte in $hex; do printf "\\x$byte"; done
}
# Waits up to 30 s until a board has received exactly TEXT, where each query
# may have been asked more than once: a panel slowed by a busy machine may
# miss an answer, and asks again (harmless).
wait_received() {
  local pattern=${2//+/\\+}
  pattern=${pattern//ask\/\//(ask\/\/)+}
  for ((i = 0; i < 300; i++)); do
    [[ $(received "$1") =~ ^${pattern}$ ]] && return 0
    sleep 0.1
  done
  fail "$1 holds '$(received "$1")', wanted '$2'"
}

LIME=00FF00 RED=FF0000 YELLOW=FFFF00
STATUS_X=378 STATUS_Y=466  # inside the status bar, clear of its texts
wait_pixel $STATUS_X $STATUS_Y $LIME

# Where the relay area is: the bounding box of its own background colour,
# inside its one-pixel bevel.
"$convert" "$work/shot.png" -fill black +opaque '#2F5F8F' -trim -format '%X %Y' info: >"$work/area"
read -r ax ay <"$work/area"
px=$((${ax#+} - 1)) py=$((${ay#+} - 1))
echo "relay area at $px,$py"
# Centre of a control at (left, top, width, height) in the relay area.
centre() { echo "$((px + $1 + $3 / 2)) $((py + $2 + $4 / 2))"; }
indicator() { centre "$1" "$2" 33 25; }

# Start-up shows the COM1 board's states: relays 1, 8 and 16 on, as the
# scan's probe of COM1 read them (one query in all).
wait_pixel $(indicator 96 24) $LIME     # relay 1
wait_pixel $(indicator 96 248) $LIME    # relay 8
wait_pixel $(indicator 216 24) $LIME    # relay 16
wait_pixel $(indicator 96 152) '!'$LIME # relay 5
wait_received "$work/com1.log" 'ask//'

# "Relay 5 ON" sends exactly its five bytes and lights its indicator.
xdotool mousemove --window "$wid" $(centre 16 152 81 25) click 1
wait_received "$work/com1.log" 'ask//05+//'
wait_pixel $(indicator 96 152) $LIME
grep -q ' relays 1000100100000001  on: 1 5 8 16$' "$work/com1.out" || fail "the board did not switch relay 5"

# ALL OFF sends "off//" and clears every indicator.
xdotool mousemove --window "$wid" $(centre 176 288 153 25) click 1
wait_received "$work/com1.log" 'ask//05+//off//'
wait_pixel $(indicator 96 24) '!'$LIME

# With the keyboard: Tab from ALL OFF to the port list, Down picks COM3,
# a board that never answers.
xdotool key --delay 50 Tab Down
wait_pixel $STATUS_X $STATUS_Y $YELLOW
wait_received "$work/com3.log" 'ask//ask//'
XDG_CONFIG_HOME=$work "$port_probe" COM1 || fail "COM1 was not given back after the change"

# A board plugged in while the panel runs: it is probed, listed after COM3,
# and Down picks it.
board_start 5 "$work/com5.out" --state 4000 --log "$work/com5.log"
boards_wait || fail "the board for COM5 did not start"
wait_received "$work/com5.log" 'ask//'
xdotool key Down
wait_pixel $STATUS_X $STATUS_Y $LIME
wait_received "$work/com5.log" 'ask//ask//'
wait_pixel $(indicator 96 56) $LIME     # relay 2

# The window manager's close request: the panel gives the port back and
# exits 0.
"$close_request" "$wid" || fail "close request not sent"
for ((i = 0; i < 300; i++)); do kill -0 "$panel_pid" 2>/dev/null || break; sleep 0.1; done
wait "$panel_pid"
status=$?
panel_pid=''
[[ $status -eq 0 ]] || fail "the panel exited $status: $(head -c 500 "$work/panel.err")"
XDG_CONFIG_HOME=$work "$port_probe" COM3 || fail "COM3 was not given back on close"
echo "1 passed, 0 failed"
