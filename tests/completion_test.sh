#!/bin/bash
# relayctl's bash completion: commands, options, relays, and the COM names
# of the ports directory.
set -u
source "$(dirname "$0")/../data/relayctl.bash-completion"
work=$(mktemp -d "${TMPDIR:-/tmp}/relayctl-completion.XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/relaypanel/ports"
ln -s /dev/null "$work/relaypanel/ports/com1"
ln -s /dev/null "$work/relaypanel/ports/com12"
export XDG_CONFIG_HOME=$work

failures=0
expect() {  # expect "WORDS OF THE LINE" "EXPECTED COMPLETIONS"
  read -r -a COMP_WORDS <<<"$1"
  [[ $1 == *' ' ]] && COMP_WORDS+=('')
  COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
  COMPREPLY=()
  _relayctl
  local got="${COMPREPLY[*]}"
  if [[ $got != "$2" ]]; then
    echo "'$1': got '$got', wanted '$2'"
    failures=$((failures + 1))
  fi
}
expect "relayctl o" "on off"
expect "relayctl --json s" "status set scene schedule"
expect "relayctl --n" "--no-verify"
printf '[board.bench]\nport = "COM1"\n[board.bench.relay.5]\nname = "x"\n[board.garage] # the door\nport = "COM12"\n[board.garage.relay.2]\nname = "Garage door"\n[board.garage.relay.3]\nname = "Gate"\n[board.garage.scene."Movie night"]\non = [2]\n[board.garage.group.gates]\nrelays = [3]\n' \
  >"$work/relaypanel/boards.toml"
expect "relayctl --board " "bench garage"
expect "relayctl --board garage on G" 'Garage\ door Gate gates'
expect "relayctl --board garage pulse G" 'Garage\ door Gate'
expect "relayctl --board garage scene " 'Movie\ night'
expect "relayctl sc" "scene schedule"
expect "relayctl schedule --d" "--direct --days"
expect "relayctl serve --restore s" "schedule"
expect "relayctl serve --log-level w" "warning"
expect "relayctl serve --http-u" "--http-user --http-users"
expect "relayctl --port COM12 off 1" "1 10 11 12 13 14 15 16"
expect "relayctl off " "all 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 x"
expect "relayctl pulse 1" "1 10 11 12 13 14 15 16"
expect "relayctl pu" "pulse"
# A name with a blank, half typed: one word to bash.
COMP_WORDS=(relayctl --board garage pulse 'garage\ d') COMP_CWORD=4 COMPREPLY=()
_relayctl
if [[ "${COMPREPLY[*]}" != 'Garage\ door' ]]; then
  echo "a name with a blank: got '${COMPREPLY[*]}'"
  failures=$((failures + 1))
fi
expect "relayctl --b" "--board"
expect "relayctl --port " "COM1 COM12"
expect "relayctl --port COM1" "COM1 COM12"
expect "relayctl on 1" "1 10 11 12 13 14 15 16"
expect "relayctl off a" "all"
expect "relayctl set n" "none"
expect "relayctl status " ""
expect "relayctl h" "history"
expect "relayctl history --s" "--server --since"
expect "relayctl serve --h" "--http --http-user --http-password-file --http-users --http-cert --http-key --http-host --http-no-login --history --help"
expect "relayctl se" "set serve"
expect "relayctl serve --p" "--port --prefix --poll --password-file"
expect "relayctl serve --mqtt mqtt://h --port " "COM1 COM12"
expect "relayctl serve --discovery " "homeassistant"
expect "relayctl serve --restore l" "leave last"
expect "relayctl serve --name " ""
if ((failures)); then echo "$failures failed"; exit 1; fi
echo "all passed"
