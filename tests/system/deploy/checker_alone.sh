#!/usr/bin/env bash
# The guide copies tests/system/proxy/acceptance.py alone to a machine with Python 3 and runs
# it there: it must run as one file on the standard library alone. Here it is copied into an
# empty directory and run with Python's site directories off (-I -S), where a module from a
# package, or a file of the checkout beside it, would not import.
#   checker_alone.sh SOURCE_DIR
set -u
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp "$1/tests/system/proxy/acceptance.py" "$work/"
cd "$work" || exit 1
out=$(python3 -I -S acceptance.py --help 2>&1) || {
  printf '%s\n' "$out"; echo "acceptance.py does not run alone on the standard library"; exit 1; }
grep -q 'usage:' <<<"$out" || { printf '%s\n' "$out"; echo "no usage from acceptance.py"; exit 1; }
# An import inside a function would only fail when it runs: none may name a module outside
# the standard library.
python3 -I -S - acceptance.py <<'PY' || exit 1
import ast, sys
tree = ast.parse(open(sys.argv[1], encoding="utf-8").read())
names = {a.name.split(".")[0] for n in ast.walk(tree) if isinstance(n, ast.Import) for a in n.names}
names |= {n.module.split(".")[0] for n in ast.walk(tree)
          if isinstance(n, ast.ImportFrom) and n.module and n.level == 0}
outside = sorted(names - set(sys.stdlib_module_names))
if outside:
    sys.exit(f"acceptance.py imports modules outside the standard library: {outside}")
print(f"acceptance.py runs alone; it imports {len(names)} modules, all of the standard library")
PY
