# Starting simulated boards from a script. Source it, then:
#   boards_init DIR SIM    DIR: a fresh temporary folder (its relaypanel/ports
#                          becomes the ports directory), SIM: relayboard-sim
#   board_start N OUT [OPTIONS...]
#                          a board linked as COM<N>; its state lines go to OUT
#                          ("-": this terminal, prefixed with its port)
#   boards_wait            until every started board's link is there
#   boards_stop            ends the boards and waits for them
# The boards live as long as this shell holds their standard input (a FIFO)
# open, so they end with the script even when it is killed. Programs started
# after the first board should get 9>&- so that they do not hold it too.

boards_init() {
  BOARDS_DIR=$1
  BOARDS_SIM=$2
  BOARDS_PORTS=$BOARDS_DIR/relaypanel/ports
  BOARDS_LINKS=()
  BOARDS_PIDS=()
  mkdir -p "$BOARDS_PORTS"
  mkfifo "$BOARDS_DIR/alive"
  # Real-time priority, where we may have it, keeps the board's answers within
  # the panel's 20 ms read time-out on a busy machine, as a real board's are.
  BOARDS_PRIORITY=()
  if chrt -f 10 true 2>/dev/null; then BOARDS_PRIORITY=(chrt -f 10); fi
}

board_start() {
  local number=$1 out=$2
  shift 2
  local link=$BOARDS_PORTS/com$number
  if [[ $out == - ]]; then
    "${BOARDS_PRIORITY[@]}" "$BOARDS_SIM" --link "$link" "$@" <"$BOARDS_DIR/alive" 9>&- \
      | sed -u "s/^/COM$number board: /" 9>&- &
  else
    "${BOARDS_PRIORITY[@]}" "$BOARDS_SIM" --link "$link" "$@" <"$BOARDS_DIR/alive" >"$out" 9>&- &
  fi
  BOARDS_PIDS+=($!)
  BOARDS_LINKS+=("$link")
  # Opening the FIFO for writing waits for the first board to open it for
  # reading; later boards find it open.
  if [[ ${#BOARDS_PIDS[@]} -eq 1 ]]; then exec 9>"$BOARDS_DIR/alive"; fi
}

boards_wait() {
  local link tries
  for link in "${BOARDS_LINKS[@]}"; do
    for ((tries = 0; tries < 1000; tries++)); do
      [[ -L $link ]] && break
      sleep 0.01
    done
    [[ -L $link ]] || { echo "board for $link did not start" >&2; return 1; }
  done
}

boards_stop() {
  exec 9>&-
  local pid
  for pid in "${BOARDS_PIDS[@]}"; do wait "$pid" 2>/dev/null || true; done
  BOARDS_PIDS=()
}
