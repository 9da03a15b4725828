# Shell helpers of the scripts that start the agent and the doubles (sourced).

# Ends a process: SIGTERM, up to 20 s to go, then SIGKILL; reaped when it is a child.
stop() {
  local pid=$1
  [ -n "$pid" ] || return 0
  kill -TERM "$pid" 2>/dev/null || return 0
  for _ in $(seq 1 200); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  kill -KILL "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}

# Prints a loopback port that nothing listens on (below the ephemeral range).
free_port() {
  local p
  for _ in $(seq 1 50); do
    p=$((20000 + RANDOM % 12000))
    if ! (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null; then
      echo "$p"
      return 0
    fi
  done
  return 1
}

# Prints the voluntary context switches summed over a process's threads (each a
# wake-up after a wait), then the number of threads.
wakeups() {
  cat "/proc/$1"/task/*/status 2>/dev/null |
    awk '/^voluntary_ctxt_switches:/ { s += $2; n++ } END { print s + 0, n + 0 }'
}
