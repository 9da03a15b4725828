#!/usr/bin/env bash
# Sets up this machine and runs `vexo server` locally against the bundled camera
# and cloud doubles, so the agent onboards and comes online on loopback.
#
#   bash scripts/run-local.sh             (as root or not; sudo works too)
#   FRESH=1 bash scripts/run-local.sh     (forget the device: a new registration)
#   PROFILE=true bash scripts/run-local.sh  (profiles on the run's card: <run folder>/card/velmora/profiles)
#
#   BUILD_DIR=build-local                 its build tree (.ci/run's is build/)
#   RUN_DIR=<build>/local-run             the run folder
#   VEXO_BIN=... VEXO_DOUBLES=...         run these binaries: no install, no build
#   CAMERA_ADDR, CLOUD_ADDR, LOCAL_ADDR, HTTPS_ADDR, PACKAGE_ADDR, VIDEO_MANAGER_ADDR
#                                         the loopback addresses (defaults below); when
#                                         another process holds one, the script names it
#                                         and stops before starting anything
#
# Installs the build packages when missing (the same list as .ci/run; through
# sudo when not root), builds the agent and the doubles (one unity build), starts
# the doubles (a whole healthy camera over HTTP with Digest users, its video
# manager and a package file for the download check, a cloud over HTTPS with a
# test CA, and the cloud's tunnel endpoint), then starts `vexo server` in
# build-local/local-run with an ./app.env pointing every peer and path there. It
# prints the status page's address once the device is online; Ctrl-C
# (or SIGTERM) stops the agent, then the doubles, which print what they recorded.
# Everything it writes stays in the run folder apart from the packages and the
# build tree (which holds the compiler cache too).
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)
BUILD_DIR=${BUILD_DIR:-build-local}  # build tree, relative to the checkout (its own: .ci/run builds in build/)
CAMERA_ADDR=${CAMERA_ADDR:-127.0.0.1:18080}
CLOUD_ADDR=${CLOUD_ADDR:-127.0.0.1:18443}
LOCAL_ADDR=${LOCAL_ADDR:-127.0.0.1:9000}
HTTPS_ADDR=${HTTPS_ADDR:-127.0.0.1:9443}
PACKAGE_ADDR=${PACKAGE_ADDR:-127.0.0.1:18081}
# The agent probes its video manager's health route on 127.0.0.1:8010; a test
# build (VEXO_TEST_SETTINGS, on in every build but the static shipped one)
# follows this address's port, the shipped binary leaves the probe unanswered.
VIDEO_MANAGER_ADDR=${VIDEO_MANAGER_ADDR:-127.0.0.1:8010}
JOBS=${JOBS:-$(nproc)}

if [ -n "${VEXO_BIN:-}" ] && [ -n "${VEXO_DOUBLES:-}" ]; then
  BIN=$(realpath "$VEXO_BIN")
  DOUBLES=$(realpath "$VEXO_DOUBLES")
else

  # One package list for CI and local runs: read it from .ci/run.
  mapfile -t PACKAGES < <(sed -n '/^PACKAGES=(/,/^)/p' .ci/run | sed '1d;$d' | tr ' ' '\n' | sed '/^$/d')
  missing=()
  for p in "${PACKAGES[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  if [ ${#missing[@]} -gt 0 ]; then
    as_root=()
    if [ "$(id -u)" -ne 0 ]; then
      if ! command -v sudo >/dev/null; then
        echo "missing packages: ${missing[*]}" >&2
        echo "install them as root (apt-get install ${missing[*]}), then run this again" >&2
        exit 1
      fi
      as_root=(sudo)
    fi
    "${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -q
    "${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -q "${missing[@]}"
fi

echo "== building vexo and the doubles"
# One translation unit per module (about half the time of one per source file),
# optimised as the camera's build is; without debug information, which costs a
# third of the compile time.
# The build goes through ccache when it is installed; its cache lives in the
# build tree too, so that nothing of the run is written under $HOME.
export CCACHE_DIR="$ROOT/$BUILD_DIR/ccache"
export CCACHE_TEMPDIR="$CCACHE_DIR/tmp"
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_UNITY_BUILD=ON >/dev/null
cmake --build "$BUILD_DIR" --target vexo vexo-doubles -j"$JOBS"
BIN="$ROOT/$BUILD_DIR/cmd/server/vexo"
DOUBLES="$ROOT/$BUILD_DIR/tests/fakes/vexo-doubles"
fi

RUN_DIR=${RUN_DIR:-$ROOT/$BUILD_DIR/local-run}
if [ "${FRESH:-0}" = "1" ]; then rm -rf "$RUN_DIR"; fi
# "card" is the SD card, mounted on DISK_LOCATION ("sd") below where it can be.
mkdir -p "$RUN_DIR/localdata" "$RUN_DIR/flash" "$RUN_DIR/sd" "$RUN_DIR/card/velmora" "$RUN_DIR/pki"
cd "$RUN_DIR"

INITIAL_PASSWORD=local-initial-root-password
# The settings of a local run (written again when this script's version or one of
# the addresses changes); variables set in the shell win over these.
ENV_VERSION="# run-local 7: $CAMERA_ADDR $CLOUD_ADDR $LOCAL_ADDR $HTTPS_ADDR $PACKAGE_ADDR $VIDEO_MANAGER_ADDR"
if ! head -1 app.env 2>/dev/null | grep -qx "$ENV_VERSION"; then
  cat > app.env <<EOF
$ENV_VERSION
# Every path inside $RUN_DIR, every peer on loopback (the doubles).
K3K_DEVICE_REGISTRATION_HOST=$CLOUD_ADDR
DEVICE_URL=http://$CAMERA_ADDR
VAPIX_BASE_URL_DYNAMIC_USER=http://$CAMERA_ADDR
DEVICE_DEFAULT_PASSWORD=$INITIAL_PASSWORD
PUBLIC_ADDRESS=$LOCAL_ADDR
PUBLIC_HTTPS_ADDRESS=$HTTPS_ADDR
# The status page is served with HTTPS support on (on both listeners).
ENABLE_HTTPS_SUPPORT=true
# The camera's video manager and the package file of the download check (the doubles).
VIDEO_MANAGER_API=$VIDEO_MANAGER_ADDR
VEXO_TEST_VIDEO_MANAGER_PORT=${VIDEO_MANAGER_ADDR##*:}
DIAGNOSTICS_DOWNLOAD_URL=http://$PACKAGE_ADDR/pkg/diagnostics-check.eap
FLASH_LOCATION=$RUN_DIR/flash
DISK_LOCATION=$RUN_DIR/sd
LOG_FILE_PATH=$RUN_DIR/sd/velmora/vexo-data/logs/vexo.log
# Profiling mode (PROFILE=true) writes its profiles under \$BASEDIR/profiles.
BASEDIR=$RUN_DIR/sd/velmora
LOG_CONSOLE_LEVEL=info
# The reachability check pings through the camera, which here reaches loopback only.
PING_TEST_SERVER_ADDRS=localhost
# The environment name the manifest template is rendered with.
ENV=local
EOF
fi
# The cloud's manifest: one app, which the camera double lists as installed and
# running at that version, so the orchestrator's checks find nothing to change.
cat > manifest-template.yaml <<'EOF'
device:
  acap-pull-secret: ""
  hash: "local-1"
  acap-yaml:
    applications:
      demo-app:
        service-id: svc-demo
        version: "1.0"
        pull-address: "https://localhost/pkg/demo-app-1.0.eap"
EOF
if [ ! -f manifest.json ]; then
  cat > manifest.json <<'EOF'
{"schemaVersion":"1.3","acapPackageConf":{"setup":{"appName":"vexo_edge_poc","vendor":"local","runMode":"respawn","version":"0.0.0-local"}}}
EOF
fi

DOUBLES_OUT="$RUN_DIR/doubles.out"
AGENT_LOG="$RUN_DIR/vexo.out"
doubles_pid=""
agent_pid=""
stop_all() {
  trap - INT TERM EXIT
  if [ -n "$agent_pid" ] && kill -0 "$agent_pid" 2>/dev/null; then
    echo "== stopping vexo"
    kill -TERM "$agent_pid" 2>/dev/null || true
    wait "$agent_pid" 2>/dev/null && status=0 || status=$?
    echo "== vexo exited with status $status"
  fi
  agent_pid=""  # reported here: the main flow's wait, cut short by the signal, says nothing more
  if [ -n "$doubles_pid" ] && kill -0 "$doubles_pid" 2>/dev/null; then
    kill -TERM "$doubles_pid" 2>/dev/null || true
    wait "$doubles_pid" 2>/dev/null || true
    echo "== the doubles recorded:"
    sed -n '/^recorded:/,$p' "$DOUBLES_OUT" | sed '1d'
  fi
}
trap stop_all INT TERM EXIT

# An address of this run that another process holds (a local run still up, a
# test suite, a service of the machine): said with the setting that moves it.
ADDR_VARS=(CAMERA_ADDR CLOUD_ADDR PACKAGE_ADDR VIDEO_MANAGER_ADDR LOCAL_ADDR HTTPS_ADDR)
say_taken() { # VAR
  local addr=${!1}
  echo "$addr ($1) is taken: another process listens there (\`ss -ltnp 'sport = :${addr##*:}'\` names it)." >&2
  echo "Stop that process, or give this run another port: $1=127.0.0.1:<port> bash scripts/run-local.sh" >&2
  echo "(the head of scripts/run-local.sh lists the addresses: ${ADDR_VARS[*]})." >&2
}
# Whether a socket listens on HOST:PORT, its host's own address or every
# address, read from the kernel's table (nothing is sent to it). A host that is
# not an IPv4 address counts as any.
listening() { # HOST PORT
  local port want=""
  port=$(printf '%04X' "$2")
  if [[ $1 =~ ^([0-9]+)\.([0-9]+)\.([0-9]+)\.([0-9]+)$ ]]; then
    want=$(printf '%02X%02X%02X%02X' "${BASH_REMATCH[4]}" "${BASH_REMATCH[3]}" "${BASH_REMATCH[2]}" "${BASH_REMATCH[1]}")
  fi
  awk -v port="$port" -v want="$want" '
    $4 == "0A" { split($2, a, ":"); if (a[2] == port && (want == "" || a[1] == want || a[1] ~ /^0+$/)) found = 1 }
    END { exit !found }' /proc/net/tcp /proc/net/tcp6 2>/dev/null
}
taken=0
for var in "${ADDR_VARS[@]}"; do
  addr=${!var}
  host=${addr%:*}
  if listening "${host:-0.0.0.0}" "${addr##*:}"; then
    say_taken "$var"
    taken=1
  fi
done
[ "$taken" -eq 0 ] || exit 1

echo "== starting the camera and cloud doubles"
"$DOUBLES" --onboarding --camera-addr "$CAMERA_ADDR" --cloud-addr "$CLOUD_ADDR" --pki-dir "$RUN_DIR/pki" \
  --initial-password "$INITIAL_PASSWORD" --state-file "$RUN_DIR/doubles-state.json" \
  --installed-app demo-app:1.0 --manifest "$RUN_DIR/manifest-template.yaml" --dbus \
  --video-manager-addr "$VIDEO_MANAGER_ADDR" --package-addr "$PACKAGE_ADDR" --package-bytes 1048576 \
  >"$DOUBLES_OUT" 2>&1 &
doubles_pid=$!
for _ in $(seq 1 100); do
  grep -q '^dbus ' "$DOUBLES_OUT" 2>/dev/null && break
  if ! kill -0 "$doubles_pid" 2>/dev/null; then
    cat "$DOUBLES_OUT"
    echo "the doubles did not start" >&2
    # A port taken between the check above and the doubles' start.
    for var in "${ADDR_VARS[@]}"; do
      if grep -qF "listen tcp ${!var}: bind: address already in use" "$DOUBLES_OUT"; then say_taken "$var"; fi
    done
    exit 1
  fi
  sleep 0.1
done
sed 's/^/   /' "$DOUBLES_OUT"
export SSL_CERT_FILE="$RUN_DIR/pki/ca.crt"  # the agent trusts the doubles' test CA
# The camera's system bus (its service-account service) and the cloud's diagnostics
# tunnel endpoint, both played by the doubles; their addresses change every run.
DBUS_SYSTEM_BUS_ADDRESS=$(sed -n 's/^dbus //p' "$DOUBLES_OUT")
TUNNEL_URL=$(sed -n 's/^tunnel //p' "$DOUBLES_OUT")
export DBUS_SYSTEM_BUS_ADDRESS
export DIAGNOSTICS_PRODUCTION_RHP_URL="$TUNNEL_URL" DIAGNOSTICS_PRODUCTION_RDA_URL="$TUNNEL_URL"
# The camera's address with its event WebSocket on the same port (a front the
# doubles put before the camera double).
CAMERA_URL=$(sed -n 's/^camera-events //p' "$DOUBLES_OUT")
if [ -n "$CAMERA_URL" ]; then export DEVICE_URL="$CAMERA_URL" VAPIX_BASE_URL_DYNAMIC_USER="$CAMERA_URL"; fi

# On a camera "/usr/local" is the flash's own mount, holding the fixed package
# folder /usr/local/packages/vexo_edge_poc/, and the SD card is mounted on
# DISK_LOCATION. Where this machine allows a private mount namespace (as root,
# or through a user namespace), the agent sees a folder of this run mounted on
# each, so its flash check, package folder and card look as on a camera (the
# agent writes card data only onto a mounted card); the machine's own
# /usr/local is not touched.
USR_LOCAL="$RUN_DIR/usr-local"
mkdir -p "$USR_LOCAL/packages/vexo_edge_poc/localdata"
as_camera=()
if [ "$(id -u)" -eq 0 ]; then ns=(unshare --mount --propagation private); else ns=(unshare --user --map-root-user --mount --propagation private); fi
mounts='mount --bind "$1" /usr/local && mount --bind "$2" "$3"'
if "${ns[@]}" -- sh -c "$mounts" _ "$USR_LOCAL" "$RUN_DIR/card" "$RUN_DIR/sd" 2>/dev/null; then
  as_camera=("${ns[@]}" -- sh -c "$mounts"' && shift 3 && exec "$@"' _ "$USR_LOCAL" "$RUN_DIR/card" "$RUN_DIR/sd")
else
  echo "   (no private mount namespace here: the flash check shows \"Unknown\", the package folder is missing, and"
  echo "    with no SD card on $RUN_DIR/sd the app checks and the file log wait for one)"
fi

echo "== running: vexo server (in $RUN_DIR)"
# The last run's log says "device is online" too: start this run's empty.
: >"$AGENT_LOG"
# The tee ignores interrupts: Ctrl-C reaches the whole process group, and a tee that
# ended first would leave the agent's last lines (its shutdown) with no reader.
"${as_camera[@]}" "$BIN" server > >(tee -i "$AGENT_LOG") 2>&1 &
agent_pid=$!
for _ in $(seq 1 300); do
  if grep -q "device is online" "$AGENT_LOG" 2>/dev/null; then
    echo "== the device is online; its status page: http://$LOCAL_ADDR/ (and https://$HTTPS_ADDR/, self-signed);"
    echo "   its health check: curl http://$LOCAL_ADDR/hc  (Ctrl-C stops everything)"
    break
  fi
  kill -0 "$agent_pid" 2>/dev/null || break
  sleep 0.1
done
set +e
wait "$agent_pid"
status=$?
set -e
if [ -n "$agent_pid" ]; then
  # The agent ended by itself (not through Ctrl-C, whose trap reports it).
  agent_pid=""
  echo "== vexo exited with status $status"
fi
