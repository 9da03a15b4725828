#!/usr/bin/env bash
# Installs what the cross-build for the camera (64-bit Arm) needs on a Debian 12
# host, as root: the cross compiler, the emulator, the libraries' arm64 -dev
# packages beside the host's, and yaml-cpp's arm64 package unpacked into
# VEXO_AARCH64_PREFIX (default /opt/vexo-aarch64), because its -dev package
# cannot be installed for two architectures at once. Does nothing that is done.
#
# Installing arm64 packages brings some of the host's packages to the same point
# release (the two architectures of a library must match); nothing is removed.
set -euo pipefail
PREFIX=${VEXO_AARCH64_PREFIX:-/opt/vexo-aarch64}
HOST_PACKAGES=(crossbuild-essential-arm64 qemu-user-static)
ARM64_PACKAGES=(libboost1.81-dev libboost-url1.81-dev libssl-dev zlib1g-dev libpugixml-dev libfmt-dev
                libre2-dev libsystemd-dev libgtest-dev libgmock-dev)
YAML_PACKAGES=(libyaml-cpp-dev libyaml-cpp0.7)

export DEBIAN_FRONTEND=noninteractive
if ! dpkg --print-foreign-architectures | grep -qx arm64; then
  dpkg --add-architecture arm64
  apt-get update -q
fi
missing=()
for p in "${HOST_PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
for p in "${ARM64_PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p:arm64" 2>/dev/null | grep -q "install ok installed" || missing+=("$p:arm64")
done
if [ ${#missing[@]} -gt 0 ]; then
  apt-get install -y -q "${missing[@]}" || { apt-get update -q && apt-get install -y -q "${missing[@]}"; }
fi

if [ ! -f "$PREFIX/usr/lib/aarch64-linux-gnu/libyaml-cpp.a" ]; then
  debs=$(mktemp -d)
  trap 'rm -rf "$debs"' EXIT
  (cd "$debs" && apt-get download -q "${YAML_PACKAGES[@]/%/:arm64}")
  mkdir -p "$PREFIX"
  for d in "$debs"/*.deb; do dpkg-deb -x "$d" "$PREFIX"; done
fi
echo "arm64 build packages ready; extra prefix $PREFIX"
