# What the guest's checks share: the line to the host on /dev/ttyS1 (see
# run-vm-checks.py) and the ways to report and wait. Sourced.
exec 3<>/dev/ttyS1
stty -F /dev/ttyS1 -echo -onlcr icanon

say() { echo "$*" >&3; }
pass() { say "ok $1"; }
fail() { say "fail $1: $(echo "$2" | tr "\n" " ")"; }

# host REQUEST: asks the host, waits for its answer; the answer's text is in
# $reply.
host() {
  say "sync $1"
  IFS= read -r reply <&3
  reply=$(printf '%s' "$reply" | tr -d '\r')
  reply=${reply#done}
  reply=${reply# }
}

# asked_once BYTES: BYTES with each run of queries ("ask//ask//") as one. A
# guest slowed by a busy host may miss an answer, and a missed answer is
# asked again: harmless, so what the board received is compared without it.
asked_once() { printf '%s' "$1" | sed 's#\(ask//\)\{2,\}#ask//#g'; }

# board_has TEXT: true once the board has received TEXT (queries asked again
# aside) since `collected=` (what it received since the last look is added
# to $collected).
board_has() {
  host board
  collected=$collected$reply
  [ "$(asked_once "$collected")" = "$1" ]
}

# wait_until TENTHS COMMAND...: true as soon as COMMAND succeeds, false when
# it has not within TENTHS tenths of a second.
wait_until() {
  tenths=$1
  shift
  while ! "$@"; do
    [ "$tenths" -le 0 ] && return 1
    tenths=$((tenths - 1))
    sleep 0.1
  done
}

# expect NAME WHY COMMAND...: passes when COMMAND succeeds.
expect() {
  name=$1 why=$2
  shift 2
  if "$@"; then pass "$name"; else fail "$name" "$why"; fi
}
