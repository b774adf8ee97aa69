# Timing the stages of a long script, for ./test. Source it, then:
#   stage NAME COMMAND...     runs COMMAND; its time is kept under NAME
#   stages_report [LOG...]    how long each stage took, and the ten slowest
#                             tests of the ctest outputs LOG...

STAGE_NAMES=()
STAGE_MS=()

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
  done | sort -rn | head -n 10 | awk '{ printf "  %7.1f s  %s %s\n", $1, $2, $3 }'  || true
}
