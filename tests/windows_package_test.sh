#!/bin/bash
# The Windows ZIP as a user gets it: built by CPack from the windows preset's
# build tree into a scratch folder, with relayctl.exe (a 64-bit Windows
# console program), its manual as text and the README's Windows section,
# both with Windows line ends.
# usage: windows_package_test.sh WINDOWS_BUILD_DIR
set -uo pipefail
build=$1
skip() { echo "SKIPPED: $*"; exit 77; }
fail() { echo "FAILED: $*"; exit 1; }
[[ -x $build/relayctl/relayctl.exe ]] || skip "$build/relayctl/relayctl.exe is not built (cmake --preset windows)"
for tool in cpack unzip file x86_64-w64-mingw32-objdump; do
  command -v "$tool" >/dev/null || skip "$tool is not installed"
done

work=$(mktemp -d "${TMPDIR:-/tmp}/relayctl-zip.XXXXXX")
trap 'rm -rf "$work"' EXIT

(cd "$build" && cpack -B "$work/out" >"$work/cpack.log" 2>&1) || fail "cpack: $(tail -5 "$work/cpack.log")"
zip=$(ls "$work"/out/relayctl-*-windows-x64.zip 2>/dev/null | head -n1)
[[ -n $zip ]] || fail "no ZIP was made"
unzip -q "$zip" -d "$work/unpacked" || fail "unzip"
top=$(ls -d "$work"/unpacked/relayctl-*-windows-x64) || fail "no top folder in the ZIP"

listed=$(cd "$top" && ls | sort | tr '\n' ' ')
[[ $listed == "README-Windows.txt copyright relayctl.exe relayctl.txt " ]] || fail "the ZIP holds: $listed"
file "$top/relayctl.exe" | grep -q "PE32+ executable (console) x86-64" || fail "relayctl.exe: $(file -b "$top/relayctl.exe")"
# Nothing beside it: only Windows' own DLLs, none of the compiler's.
dlls=$(x86_64-w64-mingw32-objdump -p "$top/relayctl.exe" | sed -n 's/^\s*DLL Name: //p' | sort | tr '\n' ' ')
[[ $dlls == "ADVAPI32.dll KERNEL32.dll msvcrt.dll " ]] || fail "relayctl.exe needs: $dlls"
for text in relayctl.txt README-Windows.txt; do
  lf=$(awk '!/\r$/' "$top/$text" | wc -l)
  [[ $lf -eq 0 ]] || fail "$text: $lf lines end without CR"
done
head -n1 "$top/README-Windows.txt" | grep -q $'^## On Windows\r$' || fail "README-Windows.txt does not start with its section"
grep -q '^## ' <(tail -n +2 "$top/README-Windows.txt") && fail "README-Windows.txt holds more than its section"
grep -q $'^WINDOWS\r$' "$top/relayctl.txt" || fail "relayctl.txt has no WINDOWS section"
grep -qP '\x08' "$top/relayctl.txt" && fail "relayctl.txt holds overstrike backspaces"
echo "ZIP: $(basename "$zip"), $(stat -c %s "$zip") bytes"
exit 0
