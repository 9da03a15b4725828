#!/usr/bin/env bash
# Builds the tests of the concurrent modules with ThreadSanitizer and runs them:
# the runtime (through the task, HTTP and tunnel tests), tasks and task groups, contexts, name lookups, the HTTP client and server,
# WebSocket, the tunnel server and its workers, the capabilities manager and the
# event publisher. Only those test executables (and what they link) are built.
#
#   scripts/tsan-tests.sh [build-dir]      (build-dir defaults to build-tsan)
#
# VEXO_TSAN_STEP=build only builds, VEXO_TSAN_STEP=test only runs the tests of a
# tree built so (CI builds while the main tests run); both by default.
#
# The suppressions are in .ci/tsan.supp; a report fails the run.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${1:-build-tsan}
JOBS=${JOBS:-$(nproc)}

# The test regex of docs/CI.md: each of these executables is one test.
TESTS='^(lib_platform_(context|http|lookup|task|taskgroup|websocket)|lib_wstunnel_(server|workerpool)|src_models_axis_capabilities|src_application_events)$'
TARGETS=(lib_platform_context_test lib_platform_http_test lib_platform_lookup_test lib_platform_task_test
         lib_platform_taskgroup_test lib_platform_websocket_test lib_wstunnel_server_test lib_wstunnel_workerpool_test
         src_models_axis_capabilities_test src_application_events_test)

# The build does not report GCC's -Wtsan, which Asio's fences raise (see
# CMakeLists.txt): a fence of our own would go unseen by the sanitizer, so there
# is none.
if grep -rnE --include='*.cpp' --include='*.h' 'atomic_(thread|signal)_fence' lib src cmd tests; then
  echo "a memory fence in the project's code: ThreadSanitizer does not see fences"
  exit 1
fi

# The tests' own code is instrumented too (at -O0): synchronisation that only
# uninstrumented code performed would be invisible and read as races.
STEP=${VEXO_TSAN_STEP:-all}
if [ "$STEP" != "test" ]; then
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVEXO_TSAN=ON -DVEXO_SHARED=ON \
  -DVEXO_BENCH=OFF -DVEXO_FUZZ=OFF -DVEXO_WERROR="${VEXO_WERROR:-OFF}" -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g1" -DVEXO_TEST_CXX_FLAGS=-O0 \
  -DCMAKE_UNITY_BUILD=ON -DCMAKE_EXE_LINKER_FLAGS=-fuse-ld=lld -DCMAKE_SHARED_LINKER_FLAGS=-fuse-ld=lld >/dev/null
cmake --build "$BUILD" -j"$JOBS" --target "${TARGETS[@]}"
fi
[ "$STEP" != "build" ] || exit 0
# A few of these tests are timing-sensitive on a loaded machine and are retried
# as in the main run; a race report fails the run even when a retry passed.
log=$(mktemp)
rc=0
TSAN_OPTIONS="suppressions=$PWD/.ci/tsan.supp halt_on_error=1 second_deadlock_stack=1 ${TSAN_OPTIONS:-}" \
  ctest --test-dir "$BUILD" -R "$TESTS" --output-on-failure -j"$JOBS" --timeout 600 --repeat until-pass:3 2>&1 |
  tee "$log" || rc=$?
races=$(grep -c "WARNING: ThreadSanitizer" "$log" || true)
rm -f "$log"
if [ "$races" -gt 0 ]; then
  echo "ThreadSanitizer reported $races problem(s)"
  exit 1
fi
exit "$rc"
