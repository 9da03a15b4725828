#!/usr/bin/env bash
# Sets up this machine and runs `vexo server` locally with a sample environment.
#
#   sudo bash scripts/run-local.sh        (sudo only needed when packages are missing)
#
# Installs the build packages (the same list as .ci/run), builds the binary, makes
# a working directory build/local-run with a sample ./app.env and manifest.json,
# runs `vexo server` there and reports how it ended. Everything it writes stays in
# <build>/local-run; nothing on the machine outside the build tree is touched apart
# from the packages.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)
BUILD_DIR=${BUILD_DIR:-build}  # build tree, relative to the checkout

# One package list for CI and local runs: read it from .ci/run.
mapfile -t PACKAGES < <(sed -n '/^PACKAGES=(/,/^)/p' .ci/run | sed '1d;$d' | tr ' ' '\n' | sed '/^$/d')
missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "missing packages: ${missing[*]}" >&2
    echo "run again with sudo to install them" >&2
    exit 1
  fi
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -q
  apt-get install -y -q "${missing[@]}"
fi

echo "== building vexo"
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$BUILD_DIR" --target vexo -j"$(nproc)"
BIN="$ROOT/$BUILD_DIR/cmd/server/vexo"

RUN_DIR="$ROOT/$BUILD_DIR/local-run"
mkdir -p "$RUN_DIR/localdata" "$RUN_DIR/sd/velmora"
cd "$RUN_DIR"

# A sample environment: every path inside the run directory, every peer on loopback.
if [ ! -f app.env ]; then
  cat > app.env <<EOF
# Sample settings for a local run; variables set in the shell win over these.
K3K_DEVICE_REGISTRATION_HOST=127.0.0.1
DEVICE_URL=http://127.0.0.1:8080
VAPIX_BASE_URL_DYNAMIC_USER=http://127.0.0.1:8080
PUBLIC_ADDRESS=127.0.0.1:9000
PUBLIC_HTTPS_ADDRESS=127.0.0.1:9443
FLASH_LOCATION=$RUN_DIR/localdata
DISK_LOCATION=$RUN_DIR/sd
LOG_FILE_PATH=$RUN_DIR/sd/velmora/vexo-data/logs/vexo.log
LOG_CONSOLE_LEVEL=debug
EOF
fi
if [ ! -f manifest.json ]; then
  cat > manifest.json <<'EOF'
{"schemaVersion":"1.3","acapPackageConf":{"setup":{"appName":"vexo_edge_poc","vendor":"local","runMode":"respawn","version":"0.0.0-local"}}}
EOF
fi

echo "== running: vexo server (in $RUN_DIR)"
set +e
"$BIN" server
status=$?
set -e
echo "== vexo exited with status $status"
if [ "$status" -ne 0 ]; then
  echo "   (expected for now: only the foundation is built; start-up against a camera and a cloud"
  echo "    is not there yet, so the server reports what it lacks and exits 1)"
fi
