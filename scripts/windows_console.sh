#!/usr/bin/env bash
# The console check: vornlet.exe in wine's own console window (conhost)
# under a virtual display, keys typed into that window with xdotool, and what
# the remote shell receives checked byte for byte:
#   - keys arrive one by one, before any Enter (no line editing, no echo);
#   - Ctrl-C arrives as the byte 03 and ends nothing;
#   - the up arrow arrives as the escape sequence 1b 5b 41;
#   - a resized window reaches the remote terminal as its new size;
#   - the console's input mode, read by a probe in the same console before
#     and after, is given back when the session ends from the remote side
#     (a typed Ctrl-C is then an interrupt again), and when an interrupt
#     from outside ends the program.
#
#   scripts/windows_console.sh VORNLET_EXE PROBE_EXE DEVSERVER WORKDIR
#
# Runs inside scripts/windows.sh, whose wine prefix (WINEPREFIX) it uses.
# Needs Xvfb and xdotool (packages xvfb, xdotool; see scripts/deps.sh).
set -euo pipefail

exe=$1
probe=$2
devserver=$3
work=$4
here=$(cd "$(dirname "$0")" && pwd)
recorder="$here/../tests/windows_smoke/recorder.py"

die() {
  echo "console: $*" >&2
  for f in "$work/received" "$work/server.log"; do
    [ -f "$f" ] && { echo "--- $f" >&2; cat "$f" >&2; }
  done
  exit 1
}
command -v Xvfb >/dev/null || die "Xvfb not found (package xvfb)"
command -v xdotool >/dev/null || die "xdotool not found (package xdotool)"
wine=$(command -v wine64 || echo /usr/lib/wine/wine64)

xvfb_pid=
server_pid=
console_pid=
cleanup() {
  [ -n "$console_pid" ] && kill -KILL "$console_pid" 2>/dev/null || true
  [ -n "$server_pid" ] && kill -TERM "$server_pid" 2>/dev/null || true
  [ -n "$xvfb_pid" ] && kill -TERM "$xvfb_pid" 2>/dev/null || true
  return 0
}
trap cleanup EXIT

mkdir -p "$work/root" "$work/workspace"
: >"$work/received"

# A display of our own: Xvfb picks a free number and writes it to fd 3.
Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$work/display" >"$work/xvfb.log" 2>&1 &
xvfb_pid=$!
for _ in $(seq 100); do
  [ -s "$work/display" ] && break
  sleep 0.1
done
[ -s "$work/display" ] || die "Xvfb did not start"
export DISPLAY=":$(cat "$work/display")"

cdk=$(od -An -tx1 -N32 /dev/urandom | tr -d ' \n')
(umask 077 && printf '%s\n' "$cdk" >"$work/cdk")
"$devserver" --workspace "$work/workspace" --state "$work/state" --port-file "$work/port" --cdk-file "$work/cdk" \
  --shell "exec python3 '$recorder' '$work/received'" >"$work/server.log" 2>&1 &
server_pid=$!
for _ in $(seq 100); do
  [ -s "$work/port" ] && break
  sleep 0.1
done
[ -s "$work/port" ] || die "development server did not start"
api="http://127.0.0.1:$(cat "$work/port")"

winpath() { "$wine" winepath -w "$1" </dev/null 2>/dev/null | tr -d '\r'; }
wexe=$(winpath "$exe")
wprobe=$(winpath "$probe")
wwork=$(winpath "$work")

# cmd in a console window of its own, in the sync root.
(cd "$work/root" && exec env VUK_CDK="$cdk" "$wine" wineconsole cmd >"$work/console.log" 2>&1 </dev/null) &
console_pid=$!
window=
for _ in $(seq 300); do
  window=$(xdotool search --name 'cmd\.exe' 2>/dev/null | head -n1 || true)
  [ -n "$window" ] && break
  sleep 0.1
done
[ -n "$window" ] || die "no console window appeared"
xdotool windowfocus "$window"
echo "console window $window on $DISPLAY"

# type TEXT: typed into the console window, then Enter.
type_line() {
  xdotool windowfocus "$window"
  xdotool type --window "$window" --delay 20 -- "$1"
  xdotool key --window "$window" Return
}
# until SECONDS COMMAND...: true once COMMAND succeeds, false after SECONDS.
until_true() {
  local limit=$(($1 * 10))
  shift
  for _ in $(seq "$limit"); do
    "$@" && return 0
    sleep 0.1
  done
  return 1
}
# What the remote shell has received so far, as one hex string.
received() { sed -n 's/^bytes //p' "$work/received" | tr -d '\n'; }
received_has() { [[ "$(received)" == *"$1"* ]]; }
sizes() { grep -c '^size ' "$work/received" || true; }
file_has() { [ -s "$1" ]; }

probe_mode() { # probe_mode NAME: the console's input mode, read in the console
  rm -f "$work/$1"
  type_line "$wprobe > $wwork\\$1"
  until_true 20 file_has "$work/$1" || die "the probe wrote no $1 (is the console still raw?)"
  tr -d '\r\n' <"$work/$1"
}

before=$(probe_mode mode-before)
echo "ok   console input mode before: $before"

# One session, ended from the remote side.
type_line "$wexe -api $api"
until_true 60 test "$(sizes)" -ge 1 || die "the terminal session never started"
first_size=$(grep -m1 '^size ' "$work/received")
sleep 1
xdotool type --window "$window" --delay 100 abc
until_true 10 received_has 616263 || die "keys typed without Enter never arrived: $(received)"
echo "ok   keys arrive at once, without Enter: $(received)"
xdotool key --window "$window" ctrl+c
until_true 10 received_has 03 || die "Ctrl-C did not arrive as 03: $(received)"
echo "ok   Ctrl-C arrives as the byte 03"
xdotool key --window "$window" Up
until_true 10 received_has 1b5b41 || die "the up arrow did not arrive as 1b 5b 41: $(received)"
echo "ok   the up arrow arrives as 1b 5b 41"
xdotool windowsize --sync "$window" 520 300 || xdotool windowsize "$window" 520 300
until_true 10 test "$(sizes)" -ge 2 || die "the new window size never reached the remote terminal"
echo "ok   window size: $first_size, then $(grep '^size ' "$work/received" | tail -n1)"
# q ends the remote shell; the next key finds the session gone, and the
# console is given back. A Ctrl-C is then an interrupt again.
xdotool type --window "$window" --delay 100 q
sleep 2
xdotool type --window "$window" --delay 100 x
sleep 2
xdotool key --window "$window" ctrl+c
after=$(probe_mode mode-after-remote-end)
[ "$after" = "$before" ] || die "input mode after the remote side ended: $after (before: $before)"
echo "ok   the remote side ended the session, a typed Ctrl-C ended the program, input mode $after"

# A second session, ended by an interrupt from outside while raw.
type_line "$wexe -api $api"
until_true 60 test "$(sizes)" -ge 3 || die "the second terminal session never started"
sleep 1
pid=
for p in /proc/[0-9]*; do
  if tr '\0' ' ' <"$p/cmdline" 2>/dev/null | grep -qF -- "$wexe -api"; then
    pid=${p#/proc/}
  fi
done
[ -n "$pid" ] || die "cannot find the running vornlet.exe"
kill -INT "$pid"
after=$(probe_mode mode-after-interrupt)
[ "$after" = "$before" ] || die "input mode after the interrupt: $after (before: $before)"
echo "ok   an interrupt from outside ended the program, input mode $after"
type_line "exit"
