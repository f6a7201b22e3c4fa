#!/usr/bin/env bash
# Checks the systemd unit with systemd-analyze verify: no error and no warning. Skips where the
# tool is missing (exit 77, which ctest reports as skipped).
set -u
unit=$1
command -v systemd-analyze >/dev/null || { echo "systemd-analyze not found: skipped"; exit 77; }
out=$(systemd-analyze verify "$unit" 2>&1)
rc=$?
[ -n "$out" ] && printf '%s\n' "$out"
[ "$rc" -eq 0 ] && [ -z "$out" ]
