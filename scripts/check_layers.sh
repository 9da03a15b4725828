#!/usr/bin/env bash
# Fails when a source file includes a header of a layer above its own. The order,
# lowest first (a directory may include its own layer and those below it):
#   0 lib/platform
#   1 lib (the support libraries)
#   2 src/logger, src/metrics, src/jobmonitor, src/storage, src/util
#   3 src/interface
#   4 src/infrastructure, src/models
#   5 src/application, src/controller (src/controller includes nothing of
#     src/application: the services over its servers are adapters there)
#   6 src/cmd
#   7 cmd, html
# tests/fakes and tests/support sit on lib; test, benchmark and fuzz units of any
# layer (and headers named *_test.h that only such units include) may use them.
# tests/support/rigs holds the header-only rigs that several folders' tests share
# over the agent's own packages (a camera requester, a null requester, a fake
# camera configuration): they may include any layer, and only test units (and
# other rigs) may include them.
# tests/e2e may include anything. A directory under src/ that has no layer yet
# fails too, so that a new package is placed on purpose.
#
#   scripts/check_layers.sh [root]     (root defaults to the checkout)
set -euo pipefail
ROOT=${1:-"$(cd "$(dirname "$0")/.." && pwd)"}
cd "$ROOT"

dirs=()
for d in lib src cmd html tests; do [ -d "$d" ] && dirs+=("$d"); done

find "${dirs[@]}" -type f \( -name '*.h' -o -name '*.hpp' -o -name '*.cpp' -o -name '*.cc' \) -print0 |
  sort -z |
  xargs -0 grep -Hn -E '^[[:space:]]*#[[:space:]]*include[[:space:]]*"' /dev/null |
  awk '
    function layer(p) {
      if (p ~ /^lib\/platform\//) return 0
      if (p ~ /^tests\/support\/rigs\//) return 9
      if (p ~ /^(tests\/fakes|tests\/support)\//) return 1
      if (p ~ /^lib\//) return 1
      if (p ~ /^src\/(logger|metrics|jobmonitor|storage|util)\//) return 2
      if (p ~ /^src\/interface\//) return 3
      if (p ~ /^src\/(infrastructure|models)\//) return 4
      if (p ~ /^src\/(application|controller)\//) return 5
      if (p ~ /^src\/cmd\//) return 6
      if (p ~ /^(cmd|html)\//) return 7
      if (p ~ /^tests\//) return 9
      return -1
    }
    {
      # file:line:#include "target"
      i = index($0, ":"); file = substr($0, 1, i - 1); rest = substr($0, i + 1)
      j = index(rest, ":"); line = substr(rest, 1, j - 1); text = substr(rest, j + 1)
      sub(/^[^"]*"/, "", text); sub(/".*$/, "", text); target = text
      if (target !~ /^(lib|src|cmd|html|tests)\//) next  # system, library, generated headers
      from = layer(file)
      if (from < 0) {
        if (!(file in unplaced)) { print file ": directory has no layer in scripts/check_layers.sh" > "/dev/stderr"; unplaced[file] = 1; bad = 1 }
        next
      }
      test_unit = (file ~ /_(test|bench|fuzz)\.cpp$/ || file ~ /_test\.h$/ || file ~ /^tests\//)
      if (target ~ /^(tests\/fakes|tests\/support)\// && test_unit) next
      if (target ~ /^tests\/support\/rigs\// && !test_unit) {
        print file ":" line ": includes \"" target "\", a test rig, outside a test unit" > "/dev/stderr"
        bad = 1
        next
      }
      to = layer(target)
      if (file ~ /^src\/controller\// && target ~ /^src\/application\//) {
        print file ":" line ": includes \"" target "\": src/controller sits below the services of src/application" > "/dev/stderr"
        bad = 1
        next
      }
      if (target ~ /^tests\// && target !~ /^(tests\/fakes|tests\/support)\//) to = 9
      if (to < 0 || to > from) {
        print file ":" line ": includes \"" target "\", which is above its layer" > "/dev/stderr"
        bad = 1
      }
    }
    END { exit bad }
  ' || { echo "layering check failed: see docs/ARCHITECTURE.md (Layers) for the order" >&2; exit 1; }
echo "layering check: ok"
