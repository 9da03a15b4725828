#!/usr/bin/env bash
# Runs a built `vexo server` against the bundled camera and cloud doubles until it
# logs "device is online" and its local port answers "/hc", then stops both.
# Every wait is bounded; every process it starts is ended on the way out.
#
#   scripts/agent-online.sh <vexo> <vexo-doubles>
#
#   EMULATOR=qemu-aarch64-static   run <vexo> through this (empty: run it as it is)
#   ONLINE_TIMEOUT=300             seconds allowed for onboarding up to online
#   IDLE_SECONDS=0                 after "/hc", stay online this long and print the
#                                  process figures (memory by mapping, threads, CPU,
#                                  wake-ups: voluntary context switches of all threads)
#   SETTLE_SECONDS=5               the pause before that window starts
#   SYSTEM_CA=1                    trust the system CA bundle besides the doubles' CA,
#                                  as a camera would (more certificates in memory)
#   KEEP=1                         keep the run folder (its path is printed)
#   DOUBLES_ARGS="--manifest F"    more words for the doubles' command line (such as
#                                  the manifest template the cloud serves)
#   VEXO_ONLINE_NETNS=0            run on the machine's own loopback (no network
#                                  namespace, below)
# The doubles are native programs; only the agent needs to be built for the target.
#
# The agent's health job probes the video manager at 127.0.0.1:8010. A test build
# follows the doubles' video manager to a port of its own (the test-only setting
# VEXO_TEST_VIDEO_MANAGER_PORT); the shipped binary has no such setting. So the
# whole check runs in a network namespace of its own where this machine makes one
# (as root, or through a user namespace, with `ip` and /dev/net/tun): the doubles'
# video manager takes 8010 there, and no process of the machine (a local run,
# another suite) is reached. The namespace has its loopback and a tap device
# named eth0 that carries nothing: the agent takes its hardware address from an
# interface whose name begins with "e". Elsewhere the double listens on a free
# port, which only a test build follows.
set -euo pipefail
if [ $# -ne 2 ]; then
  echo "usage: $0 <vexo> <vexo-doubles>" >&2
  exit 2
fi
if [ -z "${VEXO_ONLINE_NETNS:-}" ]; then
  if [ "$(id -u)" -eq 0 ]; then netns=(unshare --net); else netns=(unshare --user --map-root-user --net); fi
  netns_up='ip link set lo up && ip tuntap add dev eth0 mode tap && ip link set eth0 up'
  if "${netns[@]}" -- sh -c "$netns_up" 2>/dev/null; then
    exec "${netns[@]}" -- env VEXO_ONLINE_NETNS=1 bash -c "$netns_up"' && exec bash "$0" "$@"' "$0" "$@"
  fi
  VEXO_ONLINE_NETNS=0
fi
HERE=$(cd "$(dirname "$0")" && pwd)
. "$HERE/process-helpers.sh"
VEXO=$(realpath "$1")
DOUBLES=$(realpath "$2")
EMULATOR=${EMULATOR-}
ONLINE_TIMEOUT=${ONLINE_TIMEOUT:-300}
IDLE_SECONDS=${IDLE_SECONDS:-0}

RUN_DIR=$(mktemp -d "${TMPDIR:-/tmp}/vexo-online.XXXXXX")
mkdir -p "$RUN_DIR/flash" "$RUN_DIR/sd/velmora" "$RUN_DIR/pki"
DOUBLES_OUT="$RUN_DIR/doubles.out"
AGENT_LOG="$RUN_DIR/vexo.out"
doubles_pid=""
agent_pid=""

cleanup() {
  local status=$?
  trap - EXIT INT TERM
  stop "$agent_pid"
  stop "$doubles_pid"
  if [ "$status" -ne 0 ]; then
    echo "== the agent's last lines:" >&2
    tail -n 30 "$AGENT_LOG" >&2 2>/dev/null || true
    echo "== the doubles' output:" >&2
    tail -n 30 "$DOUBLES_OUT" >&2 2>/dev/null || true
  fi
  if [ "${KEEP:-0}" = "1" ]; then echo "== run folder kept: $RUN_DIR"; else rm -rf "$RUN_DIR"; fi
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# "GET <path>" on the agent's local port; prints the status line.
http_status() {
  local port=$1 path=$2 line
  exec 3<>"/dev/tcp/127.0.0.1/$port" || return 1
  printf 'GET %s HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n' "$path" >&3
  IFS= read -r -t 10 line <&3 || line=""
  exec 3<&-
  printf '%s\n' "${line%$'\r'}"
}

if [ "$VEXO_ONLINE_NETNS" = "1" ]; then
  VIDEO_MANAGER_PORT=8010
  echo "== in a network namespace of its own: the video manager double on 127.0.0.1:$VIDEO_MANAGER_PORT"
else
  VIDEO_MANAGER_PORT=$(free_port)
  echo "== no network namespace here: the video manager double on 127.0.0.1:$VIDEO_MANAGER_PORT" \
    "(a binary without the test-only settings probes 127.0.0.1:8010 instead)"
fi

INITIAL_PASSWORD=online-check-initial-password
"$DOUBLES" --onboarding --camera-addr 127.0.0.1:0 --cloud-addr 127.0.0.1:0 --pki-dir "$RUN_DIR/pki" \
  --initial-password "$INITIAL_PASSWORD" --state-file "$RUN_DIR/doubles-state.json" \
  --video-manager-addr "127.0.0.1:$VIDEO_MANAGER_PORT" ${DOUBLES_ARGS:-} >"$DOUBLES_OUT" 2>&1 &
doubles_pid=$!
for _ in $(seq 1 300); do
  grep -q '^tunnel ' "$DOUBLES_OUT" 2>/dev/null && break
  kill -0 "$doubles_pid" 2>/dev/null || { echo "the doubles ended at start-up" >&2; exit 1; }
  sleep 0.1
done
grep -q '^tunnel ' "$DOUBLES_OUT" || { echo "the doubles did not start within 30 s" >&2; exit 1; }
# The camera's address with its event WebSocket on the same port.
CAMERA_URL=$(sed -n 's/^camera-events //p' "$DOUBLES_OUT")
CLOUD_URL=$(sed -n 's/^cloud //p' "$DOUBLES_OUT")
CLOUD_HOST=${CLOUD_URL#https://}

LOCAL_PORT=$(free_port)
HTTPS_PORT=$(free_port)
cat >"$RUN_DIR/app.env" <<ENV
K3K_DEVICE_REGISTRATION_HOST=$CLOUD_HOST
DEVICE_URL=$CAMERA_URL
VAPIX_BASE_URL_DYNAMIC_USER=$CAMERA_URL
DEVICE_DEFAULT_PASSWORD=$INITIAL_PASSWORD
PUBLIC_ADDRESS=127.0.0.1:$LOCAL_PORT
PUBLIC_HTTPS_ADDRESS=127.0.0.1:$HTTPS_PORT
FLASH_LOCATION=$RUN_DIR/flash
DISK_LOCATION=$RUN_DIR/sd
LOG_FILE_PATH=$RUN_DIR/sd/velmora/vexo-data/logs/vexo.log
LOG_CONSOLE_LEVEL=info
VIDEO_MANAGER_API=127.0.0.1:$VIDEO_MANAGER_PORT
VEXO_TEST_VIDEO_MANAGER_PORT=$VIDEO_MANAGER_PORT
ENV
cat >"$RUN_DIR/manifest.json" <<'JSON'
{"schemaVersion":"1.3","acapPackageConf":{"setup":{"appName":"vexo_edge_poc","vendor":"local","runMode":"respawn","version":"0.0.0-local"}}}
JSON

CA_FILE="$RUN_DIR/pki/ca.crt"
if [ "${SYSTEM_CA:-0}" = "1" ]; then
  cat /etc/ssl/certs/ca-certificates.crt "$RUN_DIR/pki/ca.crt" >"$RUN_DIR/trusted.crt"
  CA_FILE="$RUN_DIR/trusted.crt"
fi

echo "== starting ${EMULATOR:+$EMULATOR }$VEXO server"
(cd "$RUN_DIR" && SSL_CERT_FILE="$CA_FILE" exec $EMULATOR "$VEXO" server) >"$AGENT_LOG" 2>&1 &
agent_pid=$!
start=$SECONDS
until grep -qs "device is online" "$AGENT_LOG"; do
  kill -0 "$agent_pid" 2>/dev/null || { echo "vexo ended before coming online" >&2; exit 1; }
  if [ $((SECONDS - start)) -ge "$ONLINE_TIMEOUT" ]; then
    echo "vexo did not come online within $ONLINE_TIMEOUT s" >&2
    exit 1
  fi
  sleep 0.5
done
echo "== online after $((SECONDS - start)) s"

status=""
for _ in $(seq 1 60); do
  status=$(http_status "$LOCAL_PORT" /hc 2>/dev/null || true)
  case "$status" in HTTP/1.1\ 200*) break ;; esac
  sleep 0.5
done
case "$status" in
  HTTP/1.1\ 200*) echo "== /hc answered: $status" ;;
  *) echo "/hc did not answer 200 (got: ${status:-nothing})" >&2; exit 1 ;;
esac

if [ "$IDLE_SECONDS" -gt 0 ]; then
  ticks() { awk '{print $14 + $15}' "/proc/$agent_pid/stat"; }
  echo "== idle for $IDLE_SECONDS s (after ${SETTLE_SECONDS:-5} s to settle)"
  sleep "${SETTLE_SECONDS:-5}"  # let the start-up's last work settle before counting
  t0=$(ticks)
  w0=$(wakeups "$agent_pid")
  # Where perf may count, it counts every switch (also involuntary ones) of every
  # thread, those that come and go within the window included.
  if perf stat -x, -e context-switches -p $$ -- true >/dev/null 2>&1; then
    perf stat -x, -e context-switches -p "$agent_pid" -o "$RUN_DIR/perf.csv" -- sleep "$IDLE_SECONDS" 2>/dev/null
  else
    sleep "$IDLE_SECONDS"
  fi
  t1=$(ticks)
  w1=$(wakeups "$agent_pid")
  kill -0 "$agent_pid" 2>/dev/null || { echo "vexo ended while idle" >&2; exit 1; }
  "$HERE/memory-breakdown.sh" "$agent_pid"
  awk -v t="$((t1 - t0))" -v hz="$(getconf CLK_TCK)" -v s="$IDLE_SECONDS" \
    'BEGIN { printf "cpu %.3f %% of a core over %d s\n", 100 * t / hz / s, s }'
  # Threads that ended within the window take their counts with them.
  awk -v a="${w0% *}" -v b="${w1% *}" -v s="$IDLE_SECONDS" -v n0="${w0#* }" -v n1="${w1#* }" \
    'BEGIN { printf "wakeups %.1f per minute over %d s (voluntary context switches of %d threads, %d at the start)\n", 60 * (b - a) / s, s, n1, n0 }'
  if [ -s "$RUN_DIR/perf.csv" ]; then
    awk -F, -v s="$IDLE_SECONDS" '$3 == "context-switches" { printf "switches %.1f per minute (perf: all threads, all switches)\n", 60 * $1 / s }' "$RUN_DIR/perf.csv"
  fi
fi
