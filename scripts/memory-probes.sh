#!/usr/bin/env bash
# Runs the memory probes of a benchmark build (-DVEXO_BENCH=ON, no sanitizer),
# one case per process so that no case inherits another's heap, and prints one
# line per case with its figures in MiB (idle, and above idle: the peak and what
# stays afterwards; for the tunnel, resident and in-use heap after 5 and 50
# drops; for the orchestrator, after 2,000 and 20,000 checks). Targets: peak at
# most 32 MiB above idle, settled within 2 MiB; the checks' growth at most 64 KiB.
#
#   scripts/memory-probes.sh <build dir>
set -euo pipefail
build=${1:?usage: $0 <build dir>}
probe() {
  local bin=$1 filter=$2
  echo "== $filter"
  "$build/$bin" --benchmark_filter="^$filter\$" --benchmark_format=console 2>/dev/null |
    grep -E "^$filter" | tr -s ' ' | sed 's/ \([a-z_0-9]*MiB\|rss_[a-z_0-9]*\|in_use[a-z_0-9]*\)=/\n   \1=/g'
}
for c in 0 1 2 3; do
  probe src/models/axis_capabilities/src_models_axis_capabilities_bench "BM_DenseAnswer/case:$c/iterations:1"
done
probe lib/platform/http/lib_platform_http_bench "BM_StalledHandshakes/iterations:1"
probe lib/wstunnel/server/lib_wstunnel_server_bench "BM_RedialMemory/iterations:1"
probe src/application/orchestration/src_application_orchestration_bench "BM_AppCheckMemory/iterations:1"
