# Shared by the scripts that start the development server (demo, package
# and Windows checks, benchmarks): sourced, never run.
#
#   devserver_key FILE             a fresh access key, written to FILE (0600)
#                                  and printed
#   devserver_start BIN DIR ARGS…  starts BIN on 127.0.0.1 with a port of its
#                                  choosing and waits for it to announce the
#                                  port; sets DEVSERVER_PID and DEVSERVER_PORT
#   devserver_stop                 stops the one devserver_start started
#   wait_until SECONDS PID CMD…    true once CMD succeeds; false after SECONDS,
#                                  or when process PID ended and CMD still
#                                  fails (PID may be empty)
#   process_gone PID               true once process PID has ended
#
# The server's output goes to DIR/devserver.log, its port file is
# DIR/port. DEVSERVER_SETSID=1 runs it in a session of its own, away from a
# Ctrl-C typed at the terminal (the demo). A server that ends or does not
# announce its port within DEVSERVER_START_SECONDS (30) is a failure, with
# the end of its log on standard error.

DEVSERVER_PID=
DEVSERVER_PORT=

wait_until() {
  local seconds=$1 pid=$2 deadline
  shift 2
  deadline=$((SECONDS + seconds + 1))
  while ! "$@"; do
    if [ -n "$pid" ] && process_gone "$pid"; then
      "$@"
      return
    fi
    [ "$SECONDS" -lt "$deadline" ] || return 1
    sleep 0.05
  done
}

# (A child of ours that ended stays a zombie until waited for: kill -0
# still reaches it.)
process_gone() {
  local stat
  stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 0
  stat=${stat##*) }
  [ "${stat%% *}" = Z ]
}

devserver_key() {
  local key
  key=$(od -An -tx1 -N32 /dev/urandom | tr -d ' \n')
  (umask 077 && printf '%s\n' "$key" >"$1")
  printf '%s\n' "$key"
}

_devserver_announced() { [ -s "$1" ] && grep -q '^[0-9][0-9]*$' "$1"; }

devserver_start() {
  local bin=$1 dir=$2 launcher=()
  shift 2
  [ "${DEVSERVER_SETSID:-0}" = 1 ] && launcher=(setsid)
  mkdir -p "$dir"
  rm -f "$dir/port"
  # (A background job of a script is not a group leader, so setsid runs the
  # server in this very process and $! is the server's pid.)
  "${launcher[@]}" "$bin" --listen 127.0.0.1:0 --port-file "$dir/port" "$@" >"$dir/devserver.log" 2>&1 </dev/null &
  DEVSERVER_PID=$!
  if ! wait_until "${DEVSERVER_START_SECONDS:-30}" "$DEVSERVER_PID" _devserver_announced "$dir/port"; then
    if ! process_gone "$DEVSERVER_PID"; then
      echo "the development server did not announce its port within ${DEVSERVER_START_SECONDS:-30} s:" >&2
    else
      echo "the development server ended before it announced its port:" >&2
    fi
    tail -n 30 "$dir/devserver.log" >&2
    devserver_stop
    return 1
  fi
  DEVSERVER_PORT=$(tr -d '[:space:]' <"$dir/port")
}

devserver_stop() {
  local pid=$DEVSERVER_PID
  DEVSERVER_PID=
  DEVSERVER_PORT=
  [ -n "$pid" ] || return 0
  kill -TERM "$pid" 2>/dev/null || true
  wait_until 5 "" process_gone "$pid" || true
  kill -KILL "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}
