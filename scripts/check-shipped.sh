#!/usr/bin/env bash
# Checks the binary to be shipped to the camera: built for 64-bit Arm, and
# needing of the camera only the shared libraries the firmware is known to carry
# (the C library and OpenSSL 3). Prints its size, what it needs and the
# newest glibc symbol version it uses (the oldest glibc it runs on).
#
#   scripts/check-shipped.sh <vexo> [machine]     machine as readelf names it, default AArch64
#   MAX_GLIBC=2.34                                 the newest glibc the binary may ask for
set -euo pipefail
BIN=${1:?usage: $0 <vexo> [machine]}
WANT=${2:-AArch64}
ALLOWED=(libc.so.6 libm.so.6 libgcc_s.so.1 ld-linux-aarch64.so.1 libssl.so.3 libcrypto.so.3)

fail=0
machine=$(readelf -h "$BIN" | sed -n 's/^ *Machine: *//p')
if [ "$machine" != "$WANT" ]; then
  echo "FAIL: $BIN is built for '$machine', not $WANT" >&2
  fail=1
fi

mapfile -t needed < <(readelf -d "$BIN" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
for lib in "${needed[@]}"; do
  ok=0
  for a in "${ALLOWED[@]}"; do [ "$lib" = "$a" ] && ok=1; done
  if [ "$ok" = 0 ]; then
    echo "FAIL: $BIN needs $lib, which the camera cannot be assumed to have" >&2
    fail=1
  fi
done

# Symbol versions the binary asks of its shared libraries.
versions=$(readelf -V "$BIN" | sed -n 's/.*Name: \([A-Z_]*[0-9][0-9.]*\).*/\1/p' | sort -u)
if grep -q '^GLIBCXX_\|^CXXABI_' <<<"$versions"; then
  echo "FAIL: $BIN uses the shared C++ library" >&2
  fail=1
fi
glibc=$(grep '^GLIBC_[0-9]' <<<"$versions" | sed 's/^GLIBC_//' | sort -V | tail -1)
MAX_GLIBC=${MAX_GLIBC:-2.34}
if [ "$(printf '%s\n%s\n' "$glibc" "$MAX_GLIBC" | sort -V | tail -1)" != "$MAX_GLIBC" ]; then
  echo "FAIL: $BIN needs glibc $glibc, newer than $MAX_GLIBC" >&2
  fail=1
fi

stripped=$(mktemp)
trap 'rm -f "$stripped"' EXIT
strip_tool=strip
[ "$machine" = AArch64 ] && command -v aarch64-linux-gnu-strip >/dev/null && strip_tool=aarch64-linux-gnu-strip
"$strip_tool" -o "$stripped" "$BIN" 2>/dev/null || cp "$BIN" "$stripped"

echo "binary:       $BIN ($machine)"
echo "size:         $(stat -c %s "$BIN") bytes, stripped $(stat -c %s "$stripped") bytes"
echo "needs:        ${needed[*]}"
echo "glibc:        $glibc or newer"
echo "versions:     $(tr '\n' ' ' <<<"$versions")"
exit "$fail"
