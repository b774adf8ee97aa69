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
