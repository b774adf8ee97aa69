#!/bin/sh
# The checks through the kernel's USB-serial driver, in the guest. Results
# and requests go to the host on /dev/ttyS1, one line each (see
# run-vm-checks.py): "ok NAME", "fail NAME: WHY", "sync REQUEST" (answered by
# a line "done ..."), "info TEXT" and "end".
#
# The board (a simulated one on the host) starts with every relay off and
# sits behind QEMU's emulated FTDI adapter: /dev/ttyUSB0 at first. As udev
# would, each new node gets the group dialout, mode 0660 and a
# /dev/serial/by-id link; COM1 of the ports directory points at that link.

. /check-lib.sh

export XDG_CONFIG_HOME=/etc/xdg
PORTS=$XDG_CONFIG_HOME/relaypanel/ports
BY_ID=/dev/serial/by-id
ADAPTER=

uptime_ms() {
  read -r up _ </proc/uptime
  echo $(( ${up%.*} * 1000 + ${up#*.} * 10 ))
}

# What udev does for a new adapter: group, mode and a stable name.
as_udev_would() {
  chgrp dialout "/dev/$1" && chmod 0660 "/dev/$1"
  usb=$(readlink -f "/sys/class/tty/$1/device/../..")
  ADAPTER=usb-$(cat "$usb/manufacturer")_$(cat "$usb/product")_$(cat "$usb/serial")-if00-port0
  ADAPTER=$(echo "$ADAPTER" | tr ' ' '_')
  mkdir -p $BY_ID
  ln -sfn "../../$1" "$BY_ID/$ADAPTER"
  ln -sfn "$BY_ID/$ADAPTER" "$PORTS/com1"
}

the_node() { ls /dev | grep -m1 '^ttyUSB'; }
node_is() { [ -e "/dev/$1" ]; }

# relayctl_case NAME EXIT STDOUT BOARD ARGS...: `relayctl ARGS` exits EXIT,
# prints exactly STDOUT, and the board receives exactly BOARD (queries asked
# again aside).
relayctl_case() {
  name=$1 want_exit=$2 want_out=$3 want_board=$4
  shift 4
  host board
  relayctl "$@" >/tmp/out 2>/tmp/err
  got_exit=$?
  host board
  got_out=$(cat /tmp/out)
  if [ "$got_exit" = "$want_exit" ] && [ "$got_out" = "$want_out" ] && [ "$(asked_once "$reply")" = "$want_board" ]; then
    pass "$name"
  else
    fail "$name" "exit $got_exit, stdout '$got_out', board got '$reply', stderr '$(cat /tmp/err)'"
  fi
}

# status_as USER NAME EXIT STDOUT STDERR BOARD: `relayctl status` run by USER
# exits EXIT, prints exactly STDOUT and STDERR, and the board receives
# exactly BOARD (queries asked again aside).
status_as() {
  user=$1 name=$2 want_exit=$3 want_out=$4 want_err=$5 want_board=$6
  host board
  su "$user" -s /bin/sh -c "XDG_CONFIG_HOME=$XDG_CONFIG_HOME relayctl status" >/tmp/out 2>/tmp/err
  got_exit=$?
  host board
  if [ "$got_exit" = "$want_exit" ] && [ "$(cat /tmp/out)" = "$want_out" ] &&
     [ "$(cat /tmp/err)" = "$want_err" ] && [ "$(asked_once "$reply")" = "$want_board" ]; then
    pass "$name"
  else
    fail "$name" "exit $got_exit, stdout '$(cat /tmp/out)', stderr '$(cat /tmp/err)', board got '$reply'"
  fi
}

mkdir -p "$PORTS"
if ! wait_until 200 node_is ttyUSB0; then
  fail "adapter" "no /dev/ttyUSB0 within 20 s"
  say end
  exit 1
fi
as_udev_would ttyUSB0
say "info adapter $ADAPTER is /dev/ttyUSB0"

# --- relayctl: exact bytes at the board -------------------------------------
relayctl_case "list probes the board" 0 "COM1   /dev/ttyUSB0  answers  on: none" "ask//" list
relayctl_case "status" 0 "0000000000000000  on: none" "ask//" status
relayctl_case "on 3 5" 0 "0010100000000000  on: 3 5" "03+//05+//ask//" on 3 5
relayctl_case "off 3" 0 "0000100000000000  on: 5" "03-//ask//" off 3
relayctl_case "set 8101" 0 "1000000100000001  on: 1 8 16" "ask//01+//05-//08+//16+//ask//" set 8101
relayctl_case "toggle 1 2" 0 "0100000100000001  on: 2 8 16" "ask//01-//02+//ask//" toggle 1 2
relayctl_case "json status" 0 \
  '{"port":"COM1","device":"/dev/ttyUSB0","relays":[false,true,false,false,false,false,false,true,false,false,false,false,false,false,false,true]}' \
  "ask//" --json status
relayctl_case "off all" 0 "0000000000000000  on: none" "off//ask//" off all

# --- the node's permissions ---------------------------------------------------
status_as stranger "no dialout: permission reason naming the group" 3 "" \
  "relayctl: COM1 (/dev/ttyUSB0): permission denied: add yourself to the group dialout and log in again" ""
status_as owner "in dialout: the board answers" 0 "0000000000000000  on: none" "" "ask//"

# --- relayctl serve on a broker in the guest ----------------------------------
cat >/tmp/mosquitto.conf <<'EOF'
listener 1883 127.0.0.1
allow_anonymous true
user root
persistence false
EOF
mosquitto -c /tmp/mosquitto.conf >/tmp/mosquitto.log 2>&1 &
broker=$!
broker_up() { mosquitto_pub -h 127.0.0.1 -t relaypanel-check/probe -n 2>/dev/null; }
if ! wait_until 100 broker_up; then
  fail "broker" "mosquitto did not start: $(cat /tmp/mosquitto.log)"
  say end
  exit 1
fi
mosquitto_sub -h 127.0.0.1 -v -t 'relaypanel/bench/#' >/tmp/bus 2>&1 &
subscriber=$!
host board
# No socket: relayctl below meets the port held, not a serve to go through.
relayctl serve --mqtt mqtt://127.0.0.1 --port COM1 --name bench --poll 0 --socket none --history none 2>/tmp/serve.err &
serve=$!
availability() { grep '^relaypanel/bench/available ' /tmp/bus | tail -n1 | cut -d' ' -f2; }
available_is() { [ "$(availability)" = "$1" ]; }
wait_until 150 available_is online
expect "serve: online" "$(cat /tmp/serve.err)" [ $? = 0 ]

status_as root "a port serve holds is refused, with the holder" 3 "" \
  "relayctl: COM1 (/dev/ttyUSB0): in use by another program (process $serve, relayctl)" ""
status_as owner "a port serve holds is refused to its group too" 3 "" \
  "relayctl: COM1 (/dev/ttyUSB0): in use by another program" ""

# Something else keeps the old node open, so the adapter comes back under
# another number, as when a program still holds the port at the unplug.
sleep 600 </dev/ttyUSB0 &
old_node_holder=$!
host board
before=$(uptime_ms)
host unplug
if wait_until 50 available_is offline; then
  say "info offline $(( $(uptime_ms) - before )) ms after the unplug began"
  pass "unplugged under serve: offline"
else
  fail "unplugged under serve: offline" "availability still '$(availability)'"
fi
# A command while the board is gone is dropped, never kept for its return.
mosquitto_pub -h 127.0.0.1 -q 1 -t relaypanel/bench/relay/2/set -m ON
sleep 2
host replug
if wait_until 150 node_is ttyUSB1; then
  as_udev_would ttyUSB1
  pass "the adapter came back as ttyUSB1"
else
  fail "the adapter came back as ttyUSB1" "nodes now: $(ls /dev | grep ttyUSB)"
fi
kill $old_node_holder
wait $old_node_holder 2>/dev/null
wait_until 150 available_is online
expect "back under serve: online through the ports directory" "$(tail -n3 /tmp/serve.err)" [ $? = 0 ]
host board
expect "nothing but queries reached the board across the unplug" "board got '$reply'" \
  sh -c "echo '$reply' | grep -Eq '^(ask//)+\$'"
host board
mosquitto_pub -h 127.0.0.1 -q 1 -t relaypanel/bench/relay/4/set -m ON
state_4_on() { grep -q '^relaypanel/bench/relay/4 ON$' /tmp/bus; }
wait_until 100 state_4_on
host board
expect "serve switches on the returned board" "board got '$reply', states: $(grep relay/4 /tmp/bus)" \
  [ "$reply" = "04+//ask//" ]
kill -TERM $serve
wait $serve
got_exit=$?
# The will and the goodbye are both "offline"; the goodbye comes before the exit.
ok=no
[ "$got_exit" = 0 ] && wait_until 30 available_is offline && ok=yes
expect "serve stops on SIGTERM, offline" "exit $got_exit, availability '$(availability)'" [ $ok = yes ]
kill $subscriber $broker 2>/dev/null

# --- unplug during relayctl on 1-16 -------------------------------------------
relayctl off all >/dev/null 2>&1
host board
relayctl on 1-16 >/tmp/out 2>/tmp/err &
run=$!
host unplug-after-command
cut=$reply
wait $run
got_exit=$?
host board
received=$reply
say "info cut into on 1-16: board got '$received'; relayctl exit $got_exit: $(cat /tmp/err)"
expect "unplug mid-run: the cut came after a first command" "$cut" [ "$cut" != no-command ]
# relayctl names what it sent; the board received all of it, or all but the
# last command, which may have been on its way when the adapter went.
sent=$(sed -n 's/.*; sent before it: //p' /tmp/err | tr -d ' ')
expect "unplug mid-run: relayctl says what reached the board and exits 3" \
  "exit $got_exit, sent '$sent', board got '$received', stderr '$(cat /tmp/err)'" \
  sh -c "[ $got_exit = 3 ] && [ -n '$sent' ] && case '$sent' in '$received'|'$received'??+//) true;; *) false;; esac"
host replug
if wait_until 150 sh -c "ls /dev | grep -q '^ttyUSB'"; then
  as_udev_would "$(the_node)"
fi
relayctl_case "after the re-plug the board is found again" 0 "0000000000000000  on: none" \
  "off//ask//" off all

# --- the panel, without a display ----------------------------------------------
node=$(the_node)
if [ -x /usr/bin/relaypanel ]; then
  relayctl set 2,16 >/dev/null 2>&1
  host board
  collected=
  QT_QPA_PLATFORM=offscreen relaypanel >/tmp/panel.out 2>&1 &
  panel=$!
  # The start-up scan's probe of COM1, whose answer is the start-up state.
  wait_until 300 board_has "ask//"
  expect "panel: the start-up probe reaches the board" "board got '$collected'" [ $? = 0 ]
  holds_node() { ls -l /proc/$panel/fd 2>/dev/null | grep -q "/dev/$node"; }
  wait_until 300 holds_node
  relayctl status >/tmp/out 2>/tmp/err
  expect "panel: holds the port" "stderr '$(cat /tmp/err)'" \
    [ "$(cat /tmp/err)" = "relayctl: COM1 (/dev/$node): in use by another program (process $panel, relaypanel)" ]
  host unplug
  sleep 1
  host replug
  if wait_until 150 sh -c "ls /dev | grep -q '^ttyUSB'"; then
    node=$(the_node)
    as_udev_would "$node"
  fi
  # Taken back with one query.
  collected=
  wait_until 300 board_has "ask//"
  expect "panel: takes the board back after a re-plug" \
    "board got '$collected', node $node, panel said '$(cat /tmp/panel.out)'" [ $? = 0 ]
  kill -TERM $panel
  wait $panel
  got_exit=$?
  expect "panel: exits 0 on SIGTERM" "exit $got_exit: $(cat /tmp/panel.out)" [ "$got_exit" = 0 ]
  relayctl_case "panel: the port is free after it" 0 "0100000000000001  on: 2 16" "ask//" status
else
  say "info the panel is not in this image"
fi

# The service's own checks follow under systemd (service-checks.sh), where
# the image has it: they end the session.
if [ ! -x /lib/systemd/systemd ]; then
  say end
fi
exit 0
