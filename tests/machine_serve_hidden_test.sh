#!/bin/bash
# No test meets the machine's relayctl serve. This test, run by
# hide-serial-ports as root, puts a serve of its own at the system socket
# (/run/relaypanel/serve.sock, in the namespace the wrapper gave it, as the
# machine's own would be there), holding board A as its COM1. relayctl and
# the panel, run through the wrapper once more with this user's COM1 being
# board B, see no serve and hold B; A gets nothing of theirs.
# usage: machine_serve_hidden_test.sh HIDE_SERIAL_PORTS RELAYCTL RELAYPANEL RELAYBOARD_SIM
set -uo pipefail
# What a board received: its log's text column, run together.
received() { sed -n 's/^[^|]*| //p' "$1" 2>/dev/null | tr -d '\n'; }
# The same without the state queries, which are asked again when an answer
# comes late on a busy machine.
commands() { received "$1" | sed 's|ask//||g'; }
if [[ ${1:-} == --inner ]]; then
  # Inside the second wrapper: board B as this user's COM1, then relayctl and
  # the panel as a user would start them.
  shift
  work=$1 relayctl=$2 panel=$3 sim=$4
  source "$(dirname "$0")/../scripts/boards.sh"
  fail() { echo "FAILED: $*"; boards_stop; exit 1; }
  [[ -e /run/relaypanel/serve.sock ]] && fail "the serve's socket is still in sight inside the wrapper"
  boards_init "$work/user" "$sim"
  board_start 1 "$work/b.states" --log "$work/b.log" --state 0000
  boards_wait || fail "board B did not start"
  export XDG_CONFIG_HOME=$work/user
  unset RELAYPANEL_SERVER RELAYPANEL_PORT
  "$relayctl" -v on 5 >"$work/on.out" 2>"$work/on.err" 9>&- || fail "relayctl on 5: $(cat "$work/on.err")"
  grep -q "relayctl serve" "$work/on.err" && fail "relayctl went through a serve: $(cat "$work/on.err")"
  [[ $(cat "$work/on.out") == "0000100000000000  on: 5" ]] || fail "relayctl on 5 printed $(cat "$work/on.out")"
  [[ $(commands "$work/b.log") == "05+//" ]] || fail "board B got $(received "$work/b.log")"
  after_relayctl=$(received "$work/b.log")
  "$relayctl" list >"$work/list.out" 2>&1 9>&-
  grep -q "served by" "$work/list.out" && fail "relayctl list shows a serve: $(cat "$work/list.out")"
  if [[ -x $panel ]]; then
    QT_QPA_PLATFORM=offscreen "$panel" 2>"$work/panel.err" 9>&- &
    panel_pid=$!
    # The panel's start-up scan and its COM1 query reach B.
    for ((i = 0; i < 200; i++)); do
      [[ $(received "$work/b.log") == "$after_relayctl"ask//* ]] && break
      sleep 0.05
    done
    kill "$panel_pid" 2>/dev/null
    wait "$panel_pid" 2>/dev/null
    [[ $(received "$work/b.log") == "$after_relayctl"ask//* ]] ||
      fail "the panel did not ask board B: $(received "$work/b.log")"
    grep -q "relayctl serve" "$work/panel.err" && fail "the panel saw a serve: $(cat "$work/panel.err")"
  fi
  boards_stop
  exit 0
fi

hide=$1 relayctl=$2 panel=$3 sim=$4
here=$(cd "$(dirname "$0")" && pwd)
source "$here/../scripts/boards.sh"
skip() { echo "SKIPPED: $*"; exit 77; }
fail() { echo "FAILED: $*"; exit 1; }
[[ $(id -u) -eq 0 ]] || skip "needs root: the system socket's folder is root's"
# Only inside the wrapper's namespace is /run/relaypanel a folder of ours.
[[ $(findmnt -n -o SOURCE /run/relaypanel 2>/dev/null) == relaypanel-hidden ]] ||
  fail "not run by hide-serial-ports: /run/relaypanel is the machine's"

work=$(mktemp -d "${TMPDIR:-/tmp}/relaypanel-hidden.XXXXXX")
chmod 755 "$work"
serve_pid=''
cleanup() {
  [[ -n $serve_pid ]] && { kill "$serve_pid" 2>/dev/null; wait "$serve_pid" 2>/dev/null; }
  boards_stop
  rm -rf "$work"
}
trap cleanup EXIT

boards_init "$work/serve" "$sim"
board_start 1 "$work/a.states" --log "$work/a.log" --state 0000
boards_wait || fail "board A did not start"
XDG_CONFIG_HOME=$work/serve "$relayctl" serve --socket /run/relaypanel/serve.sock --port COM1 --name bench \
  --poll 0 2>"$work/serve.log" 9>&- &
serve_pid=$!
for ((i = 0; i < 200; i++)); do
  [[ -S /run/relaypanel/serve.sock ]] && grep -q "bench: holding" "$work/serve.log" && break
  sleep 0.05
done
grep -q "bench: holding" "$work/serve.log" || fail "the serve did not start: $(cat "$work/serve.log")"
# Here, outside the second wrapper, the serve is found by looking.
XDG_CONFIG_HOME=$work/serve "$relayctl" -v status >"$work/here.out" 2>"$work/here.err" 9>&-
grep -q "through relayctl serve (process $serve_pid) at /run/relaypanel/serve.sock" "$work/here.err" ||
  fail "the serve at the system socket was not found here: $(cat "$work/here.err")"
before=$(received "$work/a.log")

"$hide" "$here/machine_serve_hidden_test.sh" --inner "$work" "$relayctl" "$panel" "$sim" 9>&- ||
  fail "inside the wrapper"
[[ $(received "$work/a.log") == "$before" ]] || fail "board A got $(received "$work/a.log") after $before"
echo "PASSED"
