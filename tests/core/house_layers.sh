#!/usr/bin/env bash
# The lower floors of the house include nothing from above them: platform/ only
# itself, archive/ platform/, unpack/ archive/ and platform/. What two floors
# share belongs on the lower one, never reached for upwards.
set -euo pipefail
root="$1"
declare -A may=(
  [platform]="platform"
  [archive]="archive platform"
  [unpack]="unpack archive platform"
)
bad=0
for floor in "${!may[@]}"; do
  while IFS= read -r line; do
    folder="${line#*#include \"}"
    folder="${folder%%/*}"
    case " ${may[$floor]} " in
      *" $folder "*) ;;
      *) echo "FAIL: $floor/ reaches up: ${line#"$root"/}" >&2; bad=1 ;;
    esac
  done < <(grep -rnE '^[[:space:]]*#[[:space:]]*include "[A-Za-z0-9_]+/' "$root/$floor" || true)
done
exit "$bad"
