#!/bin/sh
# Runs a Windows test program under wine for ctest and test discovery:
#   wine-run.sh WINE PROGRAM [ARGS...]
# The prefix's wine server is started first when none runs, kept for 10
# minutes after its last program (wineserver -p600), and wine's own
# services are started with it, all with their output away from ours: a
# server that ends between two tests makes the next start race its way
# down ("wine client error: ... Connection reset by peer"), and services
# started by a test's program inherit its output, so that ctest waits for
# them to let go of it, until its time-out.
# On a loaded machine wine now and then ends a program before it has run
# any of its code: a failed status and no output but wine's own complaint
# about its server, in a fraction of the normal start-up time. Such a
# launch is tried once more. A program that printed anything else, or that
# succeeded, is never run again, so a test that fails fails as before. Each
# retry is noted in $VORNLET_WINE_RETRY_LOG when that is set.
wine=$1
shift
wineserver=$(dirname "$wine")/wineserver
[ -x "$wineserver" ] || wineserver=$(command -v wineserver || echo /usr/lib/wine/wineserver)
# (-p fails when a server for this prefix already runs.)
if "$wineserver" -p600 </dev/null >/dev/null 2>&1; then
  "$wine" wineboot </dev/null >/dev/null 2>&1
fi
out=$(mktemp) || exit 125
err=$(mktemp) || exit 125
trap 'rm -f "$out" "$err"' EXIT
# Nothing written, or only lines of wine's own about its server.
not_run() {
  [ "$rc" -ne 0 ] && [ ! -s "$out" ] && ! grep -qv '^wine client error' "$err"
}
"$wine" "$@" >"$out" 2>"$err"
rc=$?
if not_run; then
  if [ -n "${VORNLET_WINE_RETRY_LOG:-}" ]; then
    echo "$(basename "$1") $2 $3: status $rc, $(wc -l <"$err") lines of wine's before any output; started again" >>"$VORNLET_WINE_RETRY_LOG"
  fi
  "$wine" "$@" >"$out" 2>"$err"
  rc=$?
fi
cat "$out"
cat "$err" >&2
exit "$rc"
