#!/bin/bash
# The service unit as systemd reads it: no warning from systemd-analyze
# verify, and an exposure of at most 2.0 in systemd-analyze security (what
# the unit's settings confine; the settings it cannot take say why in its
# comments).
#
# usage: unit_hardening_test.sh UNIT RELAYCTL
set -u
unit=$1 relayctl=$2
if ! command -v systemd-analyze >/dev/null; then
  echo "unit_hardening_test: no systemd-analyze here (Debian's systemd package); skipped" >&2
  exit 77
fi
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
# verify looks for the program the unit starts: the one just built.
sed "s|^ExecStart=/usr/bin/relayctl |ExecStart=$relayctl |" "$unit" > "$scratch/relayctl-serve.service"
grep -q "^ExecStart=$relayctl serve" "$scratch/relayctl-serve.service" || { echo "FAIL: the unit does not start /usr/bin/relayctl serve"; exit 1; }

said=$(systemd-analyze verify --man=no "$scratch/relayctl-serve.service" 2>&1)
status=$?
if [[ $status -ne 0 || -n $said ]]; then
  echo "FAIL: systemd-analyze verify (exit $status):"
  echo "$said"
  exit 1
fi

report=$(systemd-analyze security --offline=yes "$scratch/relayctl-serve.service" 2>&1)
level=$(sed -n 's/.*Overall exposure level for [^:]*: \([0-9.]*\).*/\1/p' <<<"$report")
if [[ -z $level ]]; then
  echo "FAIL: no exposure level in systemd-analyze security's report:"
  echo "$report"
  exit 1
fi
echo "exposure level: $level"
if ! awk -v level="$level" 'BEGIN { exit !(level <= 2.0) }'; then
  echo "FAIL: the unit's exposure is $level, above 2.0; what counts against it:"
  grep "✗" <<<"$report"
  exit 1
fi
echo "unit_hardening_test: passed"
