#!/usr/bin/env bash
# Checks the systemd unit with systemd-analyze verify: no error and no warning. Where the tool
# is missing it skips (exit 77, which ctest reports as skipped), except in CI, which has it.
set -u
unit=$1
if ! command -v systemd-analyze >/dev/null; then
  echo "systemd-analyze not found"
  [ "${CI:-}" = true ] && exit 1
  exit 77
fi
out=$(systemd-analyze verify "$unit" 2>&1)
rc=$?
[ -n "$out" ] && printf '%s\n' "$out"
[ "$rc" -eq 0 ] && [ -z "$out" ]
