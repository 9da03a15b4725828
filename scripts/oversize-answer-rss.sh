#!/usr/bin/env bash
# Measures what one oversized cloud answer costs the agent: for each cloud
# endpoint in turn, the doubles answer that endpoint (only) with a JSON body of
# OVERSIZE_BYTES, and the agent's peak resident memory (ru_maxrss, taken by
# /usr/bin/time, so a run that ends still counts) is compared with a control run
# that takes the same path with a small bogus answer (CONTROL_BYTES) at that
# endpoint. "baseline" is a run against a normal cloud up to online. Prints one
# table row per endpoint.
#
#   scripts/oversize-answer-rss.sh <vexo> <vexo-doubles> [endpoint ...]
#
#   OVERSIZE_BYTES=104857600   size of the oversized answer
#   CONTROL_BYTES=4096         size of the control run's answer
#   ANSWERS=2                  stop a run that keeps going after this many oversized answers ...
#   SETTLE=3                   ... and this many seconds more
#   RUN_TIMEOUT=120            seconds allowed per run
#   KEEP=1                     keep the run folders (their path is printed)
# Endpoints: baseline registration claim configuration certificate token channels dms secrets.
# With a sanitizer build, set ASAN_OPTIONS (e.g. quarantine_size_mb=0:detect_leaks=0)
# so that freed memory is not held back; its figures are higher than a Release build's.
set -euo pipefail
if [ $# -lt 2 ]; then
  echo "usage: $0 <vexo> <vexo-doubles> [endpoint ...]" >&2
  exit 2
fi
. "$(dirname "$0")/process-helpers.sh"
VEXO=$(realpath "$1")
DOUBLES=$(realpath "$2")
shift 2
OVERSIZE_BYTES=${OVERSIZE_BYTES:-104857600}
CONTROL_BYTES=${CONTROL_BYTES:-4096}
ANSWERS=${ANSWERS:-2}
SETTLE=${SETTLE:-3}
RUN_TIMEOUT=${RUN_TIMEOUT:-120}

declare -A ROUTE=(
  [registration]="POST /v2/device/global/register"
  [claim]="GET /v1/device/global/status/{device_id}/claim"
  [configuration]="GET /v1/device/config"
  [certificate]="PUT /v3/proxy/v2/device/identities/{guid}"
  [token]="POST /v3/proxy/v2/device/identities/{guid}/jwt"
  [channels]="GET /v1/device/{guid}/channels"
  [dms]="POST /v1/k3kdev/"
  [secrets]="POST /v1/device/global/{device_id}/secrets"
)
if [ $# -eq 0 ]; then
  set -- baseline registration claim configuration certificate token channels dms
fi

doubles_pid=""
agent_pid=""
time_pid=""
RUN_DIR=""
cleanup() {
  stop "$agent_pid"
  [ -n "$time_pid" ] && wait "$time_pid" 2>/dev/null || true
  stop "$doubles_pid"
  [ -n "$doubles_pid" ] && wait "$doubles_pid" 2>/dev/null || true
  agent_pid="" time_pid="" doubles_pid=""
}
trap 'cleanup' EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# One run; prints "<answers>|<outcome>|<peak KiB>|<VmHWM KiB when stopped>".
measure() {
  local name=$1 bytes=$2 route=${ROUTE[$1]:-}
  trap 'cleanup' EXIT  # measure runs in a subshell of its own
  RUN_DIR=$(mktemp -d "${TMPDIR:-/tmp}/vexo-oversize.XXXXXX")
  mkdir -p "$RUN_DIR/flash" "$RUN_DIR/sd/velmora" "$RUN_DIR/pki" "$RUN_DIR/localdata"
  local dout="$RUN_DIR/doubles.out" aout="$RUN_DIR/vexo.out"
  local args=(--onboarding --camera-addr 127.0.0.1:0 --cloud-addr 127.0.0.1:0 --pki-dir "$RUN_DIR/pki"
              --initial-password oversize-initial-password)
  if [ -n "$route" ]; then args+=(--oversize-answer "$route" --oversize-bytes "$bytes"); fi
  "$DOUBLES" "${args[@]}" >"$dout" 2>&1 &
  doubles_pid=$!
  for _ in $(seq 1 300); do
    grep -q '^tunnel ' "$dout" 2>/dev/null && break
    sleep 0.1
  done
  local camera cloud
  camera=$(sed -n 's/^camera-events //p' "$dout")
  cloud=$(sed -n 's/^cloud //p' "$dout")
  cat >"$RUN_DIR/app.env" <<ENV
K3K_DEVICE_REGISTRATION_HOST=${cloud#https://}
DEVICE_URL=$camera
VAPIX_BASE_URL_DYNAMIC_USER=$camera
DEVICE_DEFAULT_PASSWORD=oversize-initial-password
PUBLIC_ADDRESS=127.0.0.1:$(free_port)
PUBLIC_HTTPS_ADDRESS=127.0.0.1:$(free_port)
FLASH_LOCATION=$RUN_DIR/flash
DISK_LOCATION=$RUN_DIR/sd
LOG_CONSOLE_LEVEL=info
ENV
  (cd "$RUN_DIR" && SSL_CERT_FILE="$RUN_DIR/pki/ca.crt" exec /usr/bin/time -f '%M' -o "$RUN_DIR/maxrss" \
    "$VEXO" server) >"$aout" 2>&1 &
  time_pid=$!
  for _ in $(seq 1 50); do
    agent_pid=$(pgrep -P "$time_pid" || true)
    [ -n "$agent_pid" ] && break
    sleep 0.1
  done
  local start=$SECONDS first="" answers=0 hwm=""
  while kill -0 "$agent_pid" 2>/dev/null; do
    answers=$(grep -c '^oversize answer:' "$dout" || true)
    if [ -z "$route" ] && grep -qs "device is online" "$aout"; then
      answers=0
      [ -n "$first" ] || first=$SECONDS
    elif [ -n "$route" ] && [ "$answers" -ge "$ANSWERS" ]; then
      [ -n "$first" ] || first=$SECONDS
    fi
    if [ -n "$first" ] && [ $((SECONDS - first)) -ge "$SETTLE" ]; then break; fi
    [ $((SECONDS - start)) -ge "$RUN_TIMEOUT" ] && break
    sleep 0.2
  done
  answers=$(grep -c '^oversize answer:' "$dout" || true)
  local outcome
  if kill -0 "$agent_pid" 2>/dev/null; then
    hwm=$(awk '/^VmHWM:/ {print $2}' "/proc/$agent_pid/status" 2>/dev/null || true)
    if grep -qs "device is online" "$aout"; then outcome="online"; else outcome="running, not online"; fi
    stop "$agent_pid"
  else
    outcome="exited: $(grep -o 'Command exited with error: .*' "$aout" | head -1 | cut -c28-120)"
  fi
  wait "$time_pid" 2>/dev/null || true
  local peak
  peak=$(grep -E '^[0-9]+$' "$RUN_DIR/maxrss" | tail -1 || true)
  agent_pid="" time_pid=""
  stop "$doubles_pid"
  wait "$doubles_pid" 2>/dev/null || true
  doubles_pid=""
  if [ "${KEEP:-0}" = "1" ]; then echo "run folder of $name: $RUN_DIR" >&2; else rm -rf "$RUN_DIR"; fi
  echo "$answers|$outcome|${peak:-?}|${hwm:--}"
}

printf '| %-13s | %-11s | %-12s | %-9s | %-7s | %s\n' endpoint "control KiB" "oversize KiB" "+KiB" answers "outcome (oversize run)"
for name in "$@"; do
  if [ "$name" != baseline ] && [ -z "${ROUTE[$name]:-}" ]; then
    echo "unknown endpoint $name" >&2
    exit 2
  fi
  if [ "$name" = baseline ]; then
    IFS='|' read -r answers outcome peak hwm < <(measure baseline 0)
    printf '| %-13s | %-11s | %-12s | %-9s | %-7s | %s (VmHWM %s KiB)\n' baseline "$peak" - - - "$outcome" "$hwm"
    continue
  fi
  IFS='|' read -r _ control_outcome control _ < <(measure "$name" "$CONTROL_BYTES")
  IFS='|' read -r answers outcome peak hwm < <(measure "$name" "$OVERSIZE_BYTES")
  delta="-"
  if [ "$peak" != "?" ] && [ "$control" != "?" ]; then delta=$((peak - control)); fi
  printf '| %-13s | %-11s | %-12s | %-9s | %-7s | %s\n' "$name" "$control" "$peak" "$delta" "$answers" "$outcome"
  [ "$control_outcome" = "$outcome" ] || echo "  ($name: the control run ended otherwise: $control_outcome)" >&2
done
