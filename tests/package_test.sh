#!/bin/bash
# The Debian package as a user gets it: built by CPack from this build tree,
# checked by lintian (no error), its desktop entry and AppStream metainfo
# validated, its service unit present and not enabled, unpacked into a
# scratch root, and the unpacked relaypanel run
# offscreen against a simulated board through a ports directory until its
# window is closed (SIGTERM closes it the normal way): exit 0, the board
# asked, the board's port given back.
# usage: package_test.sh BUILD_DIR
set -uo pipefail
build=$1
here=$(cd "$(dirname "$0")" && pwd)
skip() { echo "SKIPPED: $*"; exit 77; }
fail() { echo "FAILED: $*"; exit 1; }
for tool in cpack lintian dpkg-deb desktop-file-validate appstreamcli; do
  command -v "$tool" >/dev/null || skip "$tool is not installed"
done

work=$(mktemp -d "${TMPDIR:-/tmp}/relaypanel-package.XXXXXX")
panel_pid=''
cleanup() {
  [[ -n $panel_pid ]] && kill "$panel_pid" 2>/dev/null
  boards_stop 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

(cd "$build" && cpack -B "$work/out" >"$work/cpack.log" 2>&1) || fail "cpack: $(tail -5 "$work/cpack.log")"
deb=$(ls "$work"/out/relaypanel_*.deb 2>/dev/null | head -n1)
[[ -n $deb ]] || fail "no package was made"
lintian --fail-on error "$deb" >"$work/lintian.log" 2>&1 \
  || fail "lintian: $(grep -E '^E:' "$work/lintian.log" | head -20)"
echo "lintian: $(grep -c '^E:' "$work/lintian.log") errors, $(grep -c '^W:' "$work/lintian.log") warnings"

root=$work/root
dpkg-deb -x "$deb" "$root" || fail "dpkg-deb -x"
for file in bin/relaypanel bin/relayboard-sim bin/relayctl share/applications/org.relaypanel.RelayPanel.desktop \
            share/metainfo/org.relaypanel.RelayPanel.metainfo.xml \
            share/icons/hicolor/128x128/apps/org.relaypanel.RelayPanel.png \
            share/icons/hicolor/scalable/apps/org.relaypanel.RelayPanel.svg \
            share/man/man1/relaypanel.1.gz share/man/man1/relayboard-sim.1.gz \
            share/man/man1/relayctl.1.gz share/man/man5/relaypanel-boards.5.gz \
            share/man/man8/relayctl-serve.8.gz share/bash-completion/completions/relayctl \
            share/doc/relaypanel/copyright lib/systemd/system/relayctl-serve.service; do
  [[ -e $root/usr/$file ]] || fail "the package lacks /usr/$file"
done
# The bridge's unit ships disabled: no maintainer script enables it.
dpkg-deb -I "$deb" postinst >/dev/null 2>&1 && fail "the package has a postinst"
grep -qx 'ExecStart=/usr/bin/relayctl serve $RELAYCTL_SERVE_OPTIONS' \
  "$root/usr/lib/systemd/system/relayctl-serve.service" || fail "the unit does not start relayctl serve"
desktop-file-validate "$root/usr/share/applications/org.relaypanel.RelayPanel.desktop" \
  || fail "desktop-file-validate"
appstreamcli validate --no-net "$root/usr/share/metainfo/org.relaypanel.RelayPanel.metainfo.xml" \
  >"$work/appstream.log" 2>&1 || fail "appstreamcli: $(cat "$work/appstream.log")"
"$root/usr/bin/relaypanel" --version | grep -qx 'relaypanel [0-9.]*' || fail "relaypanel --version"

# The unpacked programs, a board linked as COM1.
source "$here/../scripts/boards.sh"
boards_init "$work/config" "$root/usr/bin/relayboard-sim"
board_start 1 "$work/com1.out" --state 8101 --log "$work/com1.log"
boards_wait || fail "the unpacked relayboard-sim did not start"
QT_QPA_PLATFORM=offscreen XDG_CONFIG_HOME=$work/config "$root/usr/bin/relaypanel" \
  2>"$work/panel.err" 9>&- &
panel_pid=$!
# The scan asks the board, and its answer is the start-up state; then the
# panel holds the port.
device=$(readlink -f "$work/config/relaypanel/ports/com1")
holds_board() { ls -l "/proc/$panel_pid/fd" 2>/dev/null | grep -q " -> $device\$"; }
for ((i = 0; i < 300; i++)); do
  [[ $(grep -c . "$work/com1.log" 2>/dev/null) -ge 1 ]] && holds_board && break
  sleep 0.1
done
[[ $(grep -c . "$work/com1.log") -ge 1 ]] || fail "the board was not asked: $(cat "$work/panel.err")"
holds_board || fail "the panel does not hold the board's port: $(cat "$work/panel.err")"
kill -TERM "$panel_pid"
wait "$panel_pid"
status=$?
panel_pid=''
[[ $status -eq 0 ]] || fail "the unpacked panel exited $status: $(head -c 500 "$work/panel.err")"
XDG_CONFIG_HOME=$work/config "$root/usr/bin/relayboard-sim" --version >/dev/null || fail "sim --version"
echo "1 passed, 0 failed"
