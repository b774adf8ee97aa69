# Timing the stages of a long script, for ./test. Source it, then:
#   stage NAME COMMAND...     runs COMMAND; its time is kept under NAME
#   stage_start NAME COMMAND...
#                             runs COMMAND in the background, its output to
#                             a log of its own (said when it fails)
#   stage_wait NAME           waits for it; its status
#   stages_report [LOG...]    how long each stage took, and the ten slowest
#                             tests of the ctest outputs LOG...
# Background stages still running when the script ends are stopped.

STAGE_NAMES=()
STAGE_MS=()
declare -A STAGE_PIDS=() STAGE_STARTED=() STAGE_LOGS=()

# Milliseconds since the epoch.
stage_now() { date +%s%3N; }
stage_keep() { STAGE_NAMES+=("$1"); STAGE_MS+=($(($(stage_now) - $2))); }

stage() {
  local name=$1 started status=0
  shift
  echo "== $name"
  started=$(stage_now)
  "$@" || status=$?
  stage_keep "$name" "$started"
  return $status
}

stage_start() {
  local name=$1
  shift
  echo "== $name (in the background)"
  STAGE_STARTED[$name]=$(stage_now)
  STAGE_LOGS[$name]=$(mktemp "${TMPDIR:-/tmp}/relaypanel-stage.XXXXXX")
  # A process group of its own, so that all of it can be stopped.
  setsid "$@" >"${STAGE_LOGS[$name]}" 2>&1 &
  STAGE_PIDS[$name]=$!
}

stage_wait() {
  local name=$1 status=0
  wait "${STAGE_PIDS[$name]}" || status=$?
  unset "STAGE_PIDS[$name]"
  stage_keep "$name" "${STAGE_STARTED[$name]}"
  if ((status != 0)); then
    echo "== $name failed:"
    tail -n 60 "${STAGE_LOGS[$name]}"
  fi
  rm -f "${STAGE_LOGS[$name]}"
  return $status
}

stages_stop_background() {
  local name
  for name in "${!STAGE_PIDS[@]}"; do
    kill -TERM -- "-${STAGE_PIDS[$name]}" 2>/dev/null
    wait "${STAGE_PIDS[$name]}" 2>/dev/null
    rm -f "${STAGE_LOGS[$name]}"
  done
}

stages_report() {
  local i
  echo "== time taken"
  for i in "${!STAGE_NAMES[@]}"; do
    printf '  %-62s %5d.%d s\n' "${STAGE_NAMES[$i]}" $((STAGE_MS[i] / 1000)) $((STAGE_MS[i] % 1000 / 100))
  done
  (($#)) || return 0
  echo "== the ten slowest tests"
  # ctest's lines: " 17/61 Test #51: through_serve_test ....   Passed    9.88 sec"
  for log in "$@"; do
    [[ -f $log ]] || continue
    sed -nE "s|.*Test +#[0-9]+: ([^ ]+) .* ([0-9.]+) sec$|\2 \1 (${log##*/})|p" "$log"
  done | sort -rn | head -n 10 | awk '{ printf "  %7.1f s  %s %s\n", $1, $2, $3 }'
}
