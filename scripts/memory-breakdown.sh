#!/usr/bin/env bash
# Prints where a process's memory is: resident (RSS) and proportional (PSS) KiB by
# mapping (the binary, each library, the main heap, malloc arenas, thread stacks,
# other anonymous memory), then the totals and the thread count.
#
#   scripts/memory-breakdown.sh <pid>
set -euo pipefail
pid=${1:?usage: $0 <pid>}
exe=$(readlink "/proc/$pid/exe")
awk -v exe="$exe" '
  function flush() {
    if (range == "") return
    n++; nm[n] = name; pm[n] = perms; sz[n] = size; rss[n] = r; pss[n] = p
    range = ""
  }
  /^[0-9a-f]+-[0-9a-f]+ / {
    flush()
    range = $1; perms = $2; name = $6; r = 0; p = 0; size = 0
    for (i = 7; i <= NF; i++) name = name " " $i
    next
  }
  /^Size:/ { size = $2 }
  /^Rss:/ { r = $2 }
  /^Pss:/ { p = $2 }
  END {
    flush()
    for (i = 1; i <= n; i++) {
      k = nm[i]
      if (k == exe) k = "binary"
      else if (k ~ /libcrypto|libssl/) k = "libcrypto/libssl"
      else if (k ~ /libstdc\+\+|libgcc_s/) k = "libstdc++/libgcc"
      else if (k ~ /\/libc\.so|\/libm\.so|ld-linux/) k = "libc/libm/loader"
      else if (k ~ /libsystemd|liblzma|libzstd|liblz4|libcap|libgcrypt|libgpg-error/) k = "libsystemd and its libraries"
      else if (k ~ /^\//) k = "other libraries"
      else if (k == "[heap]") k = "main heap"
      else if (k == "") {
        # An arena is a 64 MiB reservation (usable part and its unused rest);
        # a thread stack is preceded by a one-page guard.
        if (pm[i] ~ /^rw/ && i < n && nm[i+1] == "" && pm[i+1] ~ /^---/ && sz[i] + sz[i+1] == 65536) { k = "malloc arenas"; arenas++ }
        else if (pm[i] ~ /^rw/ && i > 1 && nm[i-1] == "" && pm[i-1] ~ /^---/ && sz[i-1] <= 64) k = "thread stacks"
        else k = "other anonymous"
      }
      R[k] += rss[i]; P[k] += pss[i]; tr += rss[i]; tp += pss[i]
    }
    printf "%-30s %9s %9s\n", "mapping", "RSS KiB", "PSS KiB"
    for (k in R) if (R[k] > 0) printf "%-30s %9d %9d\n", k, R[k], P[k]
    printf "%-30s %9d %9d\n", "total", tr, tp
    printf "malloc arenas besides the main one: %d\n", arenas
  }' "/proc/$pid/smaps"
grep -E '^(Rss|Pss):' "/proc/$pid/smaps_rollup" | tr -s ' ' | sed 's/^/smaps_rollup /'
grep -E '^(VmRSS|Threads):' "/proc/$pid/status" | tr -s '\t ' ' ' | sed 's/^/status /'
