#!/usr/bin/env bash
# Measures what an idle, online agent costs: its wake-ups per minute (voluntary
# context switches summed over all its threads) and its CPU (utime + stime) over a
# quiet window, for several builds side by side in one run.
#
#   scripts/idle-wakeups.sh <build tree or vexo:vexo-doubles> ...
#   e.g. scripts/idle-wakeups.sh ../old/build-rel build-rel
#
#   IDLE_SECONDS=300     the window counted
#   SETTLE_SECONDS=30    the pause after "device is online" and "/hc" before it
#
# A build tree stands for its cmd/server/vexo and tests/fakes/vexo-doubles. Every
# agent runs at the same time through scripts/agent-online.sh, each against its
# own doubles (their ports chosen at random, their folders their own), so all
# meet the same machine at the same moment. Nothing happens in the window:
# no events, no requests; the file log is off (the default). Use Release builds:
# a sanitized build wakes and spends differently. Threads that end within the
# window take their counts with them; where perf may count, "switches/min" counts
# every switch of every thread (involuntary ones too, which a busy machine adds).
set -euo pipefail
if [ $# -lt 1 ]; then
  echo "usage: $0 <build tree or vexo:vexo-doubles> ..." >&2
  exit 2
fi
HERE=$(cd "$(dirname "$0")" && pwd)
export IDLE_SECONDS=${IDLE_SECONDS:-300} SETTLE_SECONDS=${SETTLE_SECONDS:-30}
OUT=$(mktemp -d "${TMPDIR:-/tmp}/vexo-idle.XXXXXX")
trap 'rm -rf "$OUT"' EXIT

pids=()
i=0
for arg in "$@"; do
  if [ -d "$arg" ]; then
    vexo=$arg/cmd/server/vexo doubles=$arg/tests/fakes/vexo-doubles
  else
    vexo=${arg%%:*} doubles=${arg#*:}
  fi
  "$HERE/agent-online.sh" "$vexo" "$doubles" >"$OUT/$i" 2>&1 &
  pids+=($!)
  i=$((i + 1))
done
echo "== $# agents, online, then $SETTLE_SECONDS s to settle and $IDLE_SECONDS s counted"

failed=0
printf '%-12s %-13s %-9s %-8s %s\n' "wakeups/min" "switches/min" "cpu %" "threads" "build"
i=0
for arg in "$@"; do
  if ! wait "${pids[$i]}"; then
    echo "-- $arg failed:" >&2
    cat "$OUT/$i" >&2
    failed=1
  else
    awk -v build="$arg" '
      /^cpu / { cpu = $2 }
      /^wakeups / { w = $2; n = $12 }
      /^switches / { sw = $2 }
      END { printf "%-12s %-13s %-9s %-8s %s\n", w, sw == "" ? "-" : sw, cpu, n, build }' "$OUT/$i"
  fi
  i=$((i + 1))
done
exit "$failed"
