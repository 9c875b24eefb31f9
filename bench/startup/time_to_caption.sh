#!/usr/bin/env bash
# time_to_caption.sh CAPTION COMMAND [ARGS...]: starts the command and prints the
# milliseconds until one of its windows carries exactly CAPTION, then ends it.
# Needs DISPLAY (an X server) and xdotool.
set -euo pipefail
caption="$1"; shift
start=$(date +%s%N)
log=$(mktemp)
trap 'rm -f "$log"' EXIT
"$@" >"$log" 2>&1 &
pid=$!
deadline=$((SECONDS + 120))
while :; do
  for w in $(xdotool search --onlyvisible --pid "$pid" 2>/dev/null || true); do
    if [ "$(xdotool getwindowname "$w" 2>/dev/null)" = "$caption" ]; then
      end=$(date +%s%N)
      echo $(((end - start) / 1000000))
      kill -TERM "$pid" 2>/dev/null || true
      wait "$pid" 2>/dev/null || true
      exit 0
    fi
  done
  if ! kill -0 "$pid" 2>/dev/null; then
    echo "$1 ended before its caption appeared; its last output:" >&2
    tail -n 5 "$log" >&2
    exit 1
  fi
  [ $SECONDS -lt $deadline ] || { kill -KILL "$pid"; echo "timed out" >&2; exit 1; }
  sleep 0.005
done
