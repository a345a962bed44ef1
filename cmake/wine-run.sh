#!/bin/sh
# Runs a Windows test program under wine for ctest and test discovery:
#   wine-run.sh WINE PROGRAM [ARGS...]
# On a loaded machine wine now and then ends a program before it has run
# any of its code: a failed status and not one byte of output, in a
# fraction of the normal start-up time. Such a launch is tried once more. A
# program that printed anything, or that succeeded, is never run again, so a
# test that fails fails as before. Each retry is noted in
# $VORNLET_WINE_RETRY_LOG when that is set, for the caller to show.
wine=$1
shift
out=$(mktemp) || exit 125
err=$(mktemp) || exit 125
trap 'rm -f "$out" "$err"' EXIT
"$wine" "$@" >"$out" 2>"$err"
rc=$?
if [ "$rc" -ne 0 ] && [ ! -s "$out" ] && [ ! -s "$err" ]; then
  if [ -n "${VORNLET_WINE_RETRY_LOG:-}" ]; then
    echo "$(basename "$1") $2 $3: status $rc before any output; started again" >>"$VORNLET_WINE_RETRY_LOG"
  fi
  "$wine" "$@" >"$out" 2>"$err"
  rc=$?
fi
cat "$out"
cat "$err" >&2
exit "$rc"
