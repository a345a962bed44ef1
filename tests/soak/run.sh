#!/usr/bin/env bash
# Soak test of the file synchronisation: the development server and two
# vornlet clients from <build-dir>/bin, random changes on both sides for
# [seconds] (default 120), then settling, SIGINT and the checks described in
# soak.py. Exit status 0 on a pass, 1 on a violation, 2 on a setup error.
# Further options (e.g. --seed N, --keep) are passed on to soak.py.
#
#   tests/soak/run.sh <build-dir> [seconds] [options]
set -euo pipefail
if [ $# -lt 1 ]; then
  echo "usage: $0 <build-dir> [seconds] [--seed N] [--keep] ..." >&2
  exit 2
fi
here=$(cd "$(dirname "$0")" && pwd)
start=$(date +%s)
status=0
python3 "$here/soak.py" "$@" || status=$?
echo "soak: took $(( $(date +%s) - start )) s, status $status"
exit "$status"
