#!/bin/sh
# relayctl serve as the system's service, under systemd in the guest, with
# the unit as the package ships it (confined: its own dynamic user, the
# group dialout, no capabilities, a system call filter, only the serial
# device classes of /dev): it starts and tells systemd it is ready, holds
# the board behind the kernel's USB-serial driver, serves relayctl through
# its socket (of the group dialout), keeps its history and journal entries,
# and stops cleanly. Run by relaypanel-service-checks.service; ends the
# session.

. /check-lib.sh

collected=
journal() { journalctl -q --no-pager -o cat "$@" 2>&1; }
finish() {
  say end
  poweroff -f
  exit 0
}

node=$(ls /dev | grep -m1 '^ttyUSB')
if [ -z "$node" ]; then
  fail "service: the adapter" "no /dev/ttyUSB* under systemd"
  finish
fi
chgrp dialout "/dev/$node" && chmod 0660 "/dev/$node"
mkdir -p /etc/relaypanel/ports
ln -sfn "/dev/$node" /etc/relaypanel/ports/com1
echo 'RELAYCTL_SERVE_OPTIONS="--port COM1 --name bench --poll 0 --http 127.0.0.1:8080 --http-no-login"' \
  >/etc/default/relayctl-serve
# Whatever the checks before left on (the panel's), off.
if ! relayctl --port "/dev/$node" off all >/tmp/out 2>&1; then
  fail "service: the board before the service" "$(cat /tmp/out)"
fi
host board

# Type=notify: start returns once the service said READY.
collected=
if ! systemctl start relayctl-serve; then
  fail "service: starts" "$(systemctl status --no-pager relayctl-serve 2>&1; journal -u relayctl-serve)"
  finish
fi
pass "service: starts and says it is ready"
wait_until 100 board_has "ask//"
expect "service: asks the board when it takes it" "board got '$collected'" [ $? = 0 ]
status=$(systemctl show -p StatusText --value relayctl-serve)
expect "service: its status line" "'$status'" [ "$status" = "1 online, 0 offline; broker not connected" ]

pid=$(systemctl show -p MainPID --value relayctl-serve)
caps=$(sed -n 's/^CapEff:\t//p' /proc/"$pid"/status)
seccomp=$(sed -n 's/^Seccomp:\t//p' /proc/"$pid"/status)
uid=$(sed -n 's/^Uid:\t\([0-9]*\).*/\1/p' /proc/"$pid"/status)
gid=$(sed -n 's/^Gid:\t\([0-9]*\).*/\1/p' /proc/"$pid"/status)
held=no
[ "$caps" = 0000000000000000 ] && [ "$seccomp" = 2 ] && [ "$uid" -ge 61184 ] && [ "$gid" = 20 ] && held=yes
expect "service: no capability, a system call filter, a user of its own in dialout" \
  "CapEff $caps, Seccomp $seccomp, uid $uid, gid $gid" [ $held = yes ]

socket=$(stat -c '%A %G' /run/relaypanel/serve.sock 2>&1)
expect "service: its socket is the group dialout's" "'$socket'" [ "$socket" = "srw-rw---- dialout" ]

collected=
su owner -s /bin/sh -c "relayctl --server /run/relaypanel/serve.sock --board bench on 3" >/tmp/out 2>/tmp/err
got=$?
wait_until 50 board_has "03+//ask//"
held=no
[ "$got" = 0 ] && [ "$(cat /tmp/out)" = "0010000000000000  on: 3" ] && [ "$(asked_once "$collected")" = "03+//ask//" ] && held=yes
expect "service: relayctl of a user in dialout switches through its socket" \
  "exit $got, stdout '$(cat /tmp/out)', stderr '$(cat /tmp/err)', board got '$collected'" [ $held = yes ]
su stranger -s /bin/sh -c "relayctl --server /run/relaypanel/serve.sock --board bench on 4" >/tmp/out 2>/tmp/err
got=$?
held=no
[ "$got" = 3 ] && grep -q "permission denied: add yourself to the group dialout" /tmp/err && held=yes
expect "service: a user outside dialout is turned away with the reason" "exit $got, stderr '$(cat /tmp/err)'" \
  [ $held = yes ]

history=$(relayctl history --history /var/lib/relaypanel/history.db 2>&1)
case $history in
  *"bench  relay 3 on  socket uid 1000 (relayctl, pid "*")  done"*) pass "service: the history has the change and who sent it" ;;
  *) fail "service: the history has the change and who sent it" "'$history'" ;;
esac
entries=$(journal RELAYPANEL_BOARD=bench RELAYPANEL_RELAY=3)
case $entries in
  *"bench: relay 3 on, by socket uid 1000 (relayctl, pid "*"): done"*) pass "service: the journal has it with its fields" ;;
  *) fail "service: the journal has it with its fields" "'$entries'" ;;
esac
metrics=$(wget -q -O - http://127.0.0.1:8080/metrics 2>&1)
case $metrics in
  *'relaypanel_relay_on{board="bench",relay="3"} 1'*'relaypanel_history_ok 1'*) pass "service: its metrics" ;;
  *) fail "service: its metrics" "'$(echo "$metrics" | grep -v '^#' | head -c 400)'" ;;
esac

# Each line of the log carries its level as the journal's priority: a
# refused request is a warning, holding the board a notice, a change info.
wget -q -O /dev/null --header 'Host: elsewhere.example' http://127.0.0.1:8080/api/boards 2>/dev/null
refusal_logged() { journal -u relayctl-serve -p warning | grep -q "http: 421 for 127.0.0.1"; }
wait_until 50 refusal_logged
warnings=$(journal -u relayctl-serve -p warning)
notices=$(journal -u relayctl-serve -p notice)
held=no
case $warnings in *"http: 421 for 127.0.0.1"*) held=yes ;; esac
case $warnings in *holding* | *"relay 3 on"*) held=no ;; esac
case $notices in *"bench: holding COM1"*) ;; *) held=no ;; esac
case $notices in *"relay 3 on"*) held=no ;; esac
expect "service: journalctl -p warning shows the refusal, not the routine" \
  "warning: '$warnings'; notice: '$notices'" [ $held = yes ]

systemctl stop relayctl-serve
result=$(systemctl show -p Result --value relayctl-serve)
held=no
[ "$result" = success ] && [ ! -e /run/relaypanel/serve.sock ] && held=yes
expect "service: stops cleanly and takes its socket with it" \
  "result '$result', socket $(ls -l /run/relaypanel 2>&1)" [ $held = yes ]
finish
