#!/usr/bin/env bash
# Regenerates the case-folding table into a temporary file and compares it with the committed
# src/text/casefold_table.cpp. Exits non-zero, showing the difference, when they differ.
set -euo pipefail
cd "$(dirname "$0")/.."
fresh=$(mktemp)
trap 'rm -f "$fresh"' EXIT
python3 tools/gen_casefold.py --output "$fresh" "$@"
if ! diff -u src/text/casefold_table.cpp "$fresh"; then
  echo "check_casefold: src/text/casefold_table.cpp differs from what tools/gen_casefold.py writes;" \
       "run tools/gen_casefold.py and commit the result" >&2
  exit 1
fi
echo "check_casefold: src/text/casefold_table.cpp is up to date"
