#!/usr/bin/env bash
# Prints the system calls that a unit's SystemCallFilter= lines allow, one a
# line, sorted: the first line is an allow list, and each "~" line takes its
# calls out again (the unit's lines, in order, as systemd reads them).
#   packaging/unit-syscalls.sh UNIT_FILE
set -euo pipefail
unit=$1

# A name, or a group expanded to its calls (groups hold groups).
expand() {
  local item
  for item; do
    if [[ $item == @* ]]; then
      systemd-analyze syscall-filter "$item" | awk 'NR > 1 && $1 !~ /^#/ && NF { print $1 }' \
        | while read -r m; do expand "$m"; done
    else
      echo "$item"
    fi
  done
}

allowed=$(mktemp)
trap 'rm -f "$allowed" "$allowed.new"' EXIT
while IFS= read -r rule; do
  if [[ $rule == ~* ]]; then
    # shellcheck disable=SC2086
    comm -23 <(sort -u "$allowed") <(expand ${rule#\~} | sort -u) >"$allowed.new"
    mv "$allowed.new" "$allowed"
  else
    # shellcheck disable=SC2086
    expand $rule >>"$allowed"
  fi
done < <(sed -n 's/^SystemCallFilter=//p' "$unit")
sort -u "$allowed"
