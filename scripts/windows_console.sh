#!/usr/bin/env bash
# The console check: vornlet.exe in wine's own console window (conhost)
# under a virtual display, keys typed into that window with xdotool, and what
# the remote shell receives checked byte for byte:
#   - keys arrive one by one, before any Enter (no line editing, no echo);
#   - Ctrl-C arrives as the byte 03 and ends nothing;
#   - the up arrow arrives as the escape sequence 1b 5b 41;
#   - a resized window reaches the remote terminal as its new size;
#   - the console's input mode, read by a probe in the same console before
#     and after, is given back as soon as the session ends from the remote
#     side, with no key typed after it, while the program goes on syncing
#     (a typed Ctrl-C is then an interrupt again), and when an interrupt
#     from outside ends the program;
#   - the program ends with exit status 0 on the interrupt, either way.
# Before that, the console layer's own test (platform_console_windows_test,
# beside the probe), which needs a console that wine makes only on a display.
#
#   scripts/windows_console.sh VORNLET_EXE PROBE_EXE DEVSERVER [WORKDIR]
#
# The Windows build's ctest runs it (test windows_console). It makes a wine
# prefix of its own in WORKDIR (default: a fresh temporary folder, removed
# when the check passes): wine makes console windows only when its server
# started with a display, and the other Windows tests share their prefix's
# server. Needs Xvfb and xdotool (packages xvfb, xdotool; see
# scripts/deps.sh).
set -euo pipefail

exe=$1
probe=$2
devserver=$3
work=${4:-}
here=$(cd "$(dirname "$0")" && pwd)
recorder="$here/../tests/windows_smoke/recorder.py"
# shellcheck source=lib.sh
. "$here/lib.sh"
keep=1
if [ -z "$work" ]; then
  work=$(mktemp -d "${TMPDIR:-/tmp}/vornlet-console.XXXXXX")
  keep=0
fi

die() {
  echo "console: $*" >&2
  for f in "$work/received" "$work/devserver.log"; do
    [ -f "$f" ] && { echo "--- $f" >&2; cat "$f" >&2; }
  done
  # What the window showed, for a person to look at.
  if [ -n "${DISPLAY:-}" ] && command -v xwd >/dev/null && command -v xwdtopnm >/dev/null; then
    xwd -root -silent 2>/dev/null | xwdtopnm 2>/dev/null | pnmtopng >"$work/screen.png" 2>/dev/null &&
      echo "the screen: $work/screen.png" >&2
  fi
  exit 1
}
command -v Xvfb >/dev/null || die "Xvfb not found (package xvfb)"
command -v xdotool >/dev/null || die "xdotool not found (package xdotool)"
wine=${VORNLET_WINE:-$(command -v wine64 || echo /usr/lib/wine/wine64)}
wineserver=$(dirname "$wine")/wineserver
[ -x "$wineserver" ] || wineserver=$(command -v wineserver || echo /usr/lib/wine/wineserver)
export WINEPREFIX="$work/wineprefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="

xvfb_pid=
console_pid=
cleanup() {
  local rc=$?
  [ -n "$console_pid" ] && kill -KILL "$console_pid" 2>/dev/null || true
  devserver_stop
  # Ends this prefix's wine processes, and only those.
  "$wineserver" -k >/dev/null 2>&1 || true
  [ -n "$xvfb_pid" ] && kill -TERM "$xvfb_pid" 2>/dev/null || true
  [ "$rc" = 0 ] && [ "$keep" = 0 ] && rm -rf "$work"
  return 0
}
trap cleanup EXIT

mkdir -p "$work/root" "$work/workspace"
: >"$work/received"

# A display of our own: Xvfb picks a free number and writes it to fd 3.
Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$work/display" >"$work/xvfb.log" 2>&1 &
xvfb_pid=$!
wait_until 30 "$xvfb_pid" test -s "$work/display" || die "Xvfb did not start"
export DISPLAY=":$(cat "$work/display")"
"$wine" wineboot -i >/dev/null 2>&1 </dev/null || die "wineboot -i for $WINEPREFIX failed"

# The console layer on a console of the test's own: keys written into its
# input buffer arrive, and a stop ends a read that waits.
console_test="$(dirname "$probe")/platform_console_windows_test.exe"
[ -f "$console_test" ] || die "$console_test not built"
timeout 120 "$wine" "$console_test" >"$work/console_test.log" 2>&1 </dev/null || {
  cat "$work/console_test.log" >&2
  die "platform_console_windows_test failed"
}
echo "ok   platform_console_windows_test: $(grep -m1 'PASSED' "$work/console_test.log")"

cdk=$(devserver_key "$work/cdk")
devserver_start "$devserver" "$work" --workspace "$work/workspace" --state "$work/state" --cdk-file "$work/cdk" \
  --shell "exec python3 '$recorder' '$work/received'" || die "development server did not start"
api="http://127.0.0.1:$DEVSERVER_PORT"

winpath() { "$wine" winepath -w "$1" </dev/null 2>/dev/null | tr -d '\r'; }
wexe=$(winpath "$exe")
wprobe=$(winpath "$probe")
wwork=$(winpath "$work")

# cmd in a console window of its own, in the sync root.
(cd "$work/root" && exec env VUK_CDK="$cdk" "$wine" wineconsole cmd >"$work/console.log" 2>&1 </dev/null) &
console_pid=$!
window=
find_window() { window=$(xdotool search --name 'cmd\.exe' 2>/dev/null | head -n1 || true); [ -n "$window" ]; }
wait_until 60 "$console_pid" find_window || die "no console window appeared"
xdotool windowfocus "$window"
echo "console window $window on $DISPLAY"

# Keys go to the console window through the X test extension, as a
# keyboard's would, once it has the input focus (there is no window
# manager to give it).
keys() { # keys TEXT: typed
  xdotool windowfocus "$window"
  xdotool type --delay 60 -- "$1"
}
key() { # key NAME: pressed (ctrl+c, Up, Return)
  xdotool windowfocus "$window"
  xdotool key -- "$1"
}
type_line() { # type_line TEXT: typed, then Enter
  keys "$1"
  key Return
}
# until_true SECONDS COMMAND...: true once COMMAND succeeds, false after
# SECONDS.
until_true() {
  local seconds=$1
  shift
  wait_until "$seconds" "" "$@"
}
# What the remote shell has received so far, as one hex string.
received() { sed -n 's/^bytes //p' "$work/received" | tr -d '\n'; }
received_has() { [[ "$(received)" == *"$1"* ]]; }
sizes() { grep -c '^size ' "$work/received" || true; }
sizes_at_least() { [ "$(sizes)" -ge "$1" ]; }
last_size() { grep '^size ' "$work/received" | tail -n1; }
file_has() { [ -s "$1" ]; }

probe_mode() { # probe_mode NAME: the console's input mode, read in the console
  rm -f "$work/$1"
  type_line "$wprobe > $wwork\\$1"
  until_true 20 file_has "$work/$1" || die "the probe wrote no $1 (is the console still raw?)"
  tr -d '\r\n' <"$work/$1"
}

# exit_status NAME: the exit status of the program cmd ran last, as cmd saw it.
exit_status() {
  rm -f "$work/$1"
  type_line "echo status %ERRORLEVEL% > $wwork\\$1"
  until_true 20 file_has "$work/$1" || die "cmd wrote no $1 (is the console still raw?)"
  sed -n 's/^status \([0-9-]*\).*/\1/p' "$work/$1" | tr -d '\r\n'
}

# The process of the running vornlet.exe (the one this check started: its
# command line names this build's program).
vornlet_pid() {
  local p
  for p in /proc/[0-9]*; do
    if tr '\0' ' ' 2>/dev/null <"$p/cmdline" | grep -qF -- "$wexe -api"; then
      echo "${p#/proc/}"
      return 0
    fi
  done
  return 1
}
# The input mode of the running vornlet.exe's console, read from outside.
mode_of_running() { "$wine" "$probe" --of vornlet.exe </dev/null 2>/dev/null | tr -d '\r\n'; }
# stop_running: an interrupt from outside (wine turns SIGINT into the
# console's Ctrl-C event for that process alone), then the end of it. A
# Ctrl-C typed into the window would reach every program in that console,
# and wine's cmd ends on it.
stop_running() {
  local pid
  pid=$(vornlet_pid) || die "cannot find the running vornlet.exe"
  kill -INT "$pid"
  wait_until 30 "" process_gone "$pid" && return 0
  die "vornlet.exe still runs 30 s after the interrupt"
}

# raw_now: the running vornlet.exe has its console in a mode of its own
# (keys typed from now on go to the remote side one by one).
raw_now() {
  local mode
  mode=$(mode_of_running)
  [ -n "$mode" ] && [ "$mode" != none ] && [ "$mode" != "$before" ]
}

before=$(probe_mode mode-before)
echo "ok   console input mode before: $before"

# One session, ended from the remote side.
# The recorder logs the terminal's size as it starts, and again on each
# change: the client's first size report makes one only when it differs
# and when the recorder was up before it came (on a loaded machine it is
# often not). The client sends that report before any key, so once typed
# keys have arrived the size the recorder logged last is the window's.
type_line "$wexe -api $api"
until_true 60 sizes_at_least 1 || die "the terminal session never started"
until_true 30 raw_now || die "the console's input mode during the session: '$(mode_of_running)' (before: $before)"
keys abc
until_true 30 received_has 616263 || die "keys typed without Enter never arrived: $(received)"
echo "ok   keys arrive at once, without Enter: $(received)"
first_size=$(last_size)
seen=$(sizes)
key ctrl+c
until_true 30 received_has 03 || die "Ctrl-C did not arrive as 03: $(received)"
echo "ok   Ctrl-C arrives as the byte 03"
key Up
until_true 30 received_has 1b5b41 || die "the up arrow did not arrive as 1b 5b 41: $(received)"
echo "ok   the up arrow arrives as 1b 5b 41"
xdotool windowsize "$window" 520 300
until_true 30 sizes_at_least $((seen + 1)) || die "the new window size never reached the remote terminal"
[ "$(last_size)" != "$first_size" ] || die "the size reported after the resize is the old one: $(last_size)"
resized=$(last_size)
echo "ok   window size: ${first_size#size }, then ${resized#size } after the window was resized"
raw=$(mode_of_running)
[ -n "$raw" ] && [ "$raw" != none ] && [ "$raw" != "$before" ] || die "the console's input mode during the session: '$raw' (before: $before)"
echo "ok   console input mode during the session: $raw"
# q ends the remote shell. The program notices the end itself: no key is
# typed after q, so only the end of the session can give the console back.
# (A key typed now would stay in the console for cmd, once the program no
# longer reads it.)
keys q
until_true 30 received_has 71 || die "q never arrived"
ended() { [ "$(mode_of_running)" = "$before" ]; }
until_true 20 ended || die "input mode once the remote side ended, no key typed since q: $(mode_of_running) (before: $before)"
vornlet_pid >/dev/null || die "vornlet.exe ended with the remote terminal; it should go on syncing"
echo "ok   the remote side ended the session: input mode $before again, with no key typed, while the program still runs"
stop_running
rc=$(exit_status rc-after-remote-end)
[ "$rc" = 0 ] || die "exit status after the interrupt: $rc (want 0)"
after=$(probe_mode mode-after-remote-end)
[ "$after" = "$before" ] || die "input mode after the program ended: $after (before: $before)"
echo "ok   then interrupted: the program ended with exit status $rc, input mode $after"

# A second session, ended by an interrupt from outside while raw.
seen=$(sizes)
type_line "$wexe -api $api"
until_true 60 sizes_at_least $((seen + 1)) || die "the second terminal session never started"
until_true 30 raw_now || die "the second session did not set raw mode: $(mode_of_running)"
raw=$(mode_of_running)
stop_running
rc=$(exit_status rc-after-interrupt)
[ "$rc" = 0 ] || die "exit status after the interrupt while raw: $rc (want 0)"
after=$(probe_mode mode-after-interrupt)
[ "$after" = "$before" ] || die "input mode after the interrupt: $after (before: $before)"
echo "ok   an interrupt from outside while raw ($raw) ended the program with exit status $rc, input mode $after"
type_line "exit"
