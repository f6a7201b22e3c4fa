#!/usr/bin/env bash
# Builds and runs every test, in this order, and exits non-zero on the first failure: installs
# what it needs (tools/install-deps.sh); regenerates the case-folding table and compares it;
# the Release build with all unit, wire, end-to-end and system tests and the soak; the Release
# suite again, without the soak and the system tests, with the actor document without its
# JSON-LD context; the unit, parser and wire tests built with char unsigned, as on arm64; the
# arm64 cross build's tests under qemu (arm64_suite); the whole suite under
# AddressSanitizer and UndefinedBehaviorSanitizer; the concurrent wire tests under
# ThreadSanitizer; each libFuzzer target for a bounded time.
#
#   tools/test.sh            everything
#   QUICK=1 tools/test.sh    the Release build's tests only, without the soak (label soak)
#   JOBS=8 tools/test.sh     at most 8 compile and test jobs at a time (default: one per CPU)
#
# The arm64 suite alone, once build-arm64 is built as below:
#   python3 tests/support/binfmt.py -- ctest --test-dir build-arm64 -R 'PATTERN'
#
# After each ctest run it lists the tests that skipped, each with the reason it printed.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
jobs=${JOBS:-$(nproc)}
fuzz_seconds=${FUZZ_SECONDS:-60}

step() { printf '\n=== %s\n' "$*"; }

# Every ctest run adds its counts here; the last line of the script totals them.
passed=0
failed=0
skipped=0
# ctest_prefix, when set, is the command that runs ctest (the arm64 suite's binfmt.py).
ctest_prefix=()
run_ctest() {  # run_ctest BUILD_DIR [ctest args...]
  local dir=$1; shift
  local junit counts
  junit=$(mktemp)
  local rc=0
  "${ctest_prefix[@]}" ctest --test-dir "$dir" --output-on-failure --output-junit "$junit" \
    -j "$jobs" "$@" || rc=$?
  counts=$(junit_counts "$junit" || true)
  rm -f "$junit"
  if [ -n "$counts" ]; then
    local p f s
    read -r p f s <<<"$counts"
    passed=$((passed + p))
    failed=$((failed + f))
    skipped=$((skipped + s))
  fi
  if [ "$rc" -ne 0 ] || [ -z "$counts" ]; then
    echo "ctest in $dir failed"
    summary
    exit 1
  fi
}
# The counts "passed failed skipped" of a JUnit file (tools/junit_totals.py, which also lists
# the tests that skipped, each with its reason).
junit_counts() {  # junit_counts JUNIT_FILE
  [ -s "$1" ] || return 1
  python3 "$root/tools/junit_totals.py" "$1"
}
summary() { printf '\ntotal: %d passed, %d failed, %d skipped\n' "$passed" "$failed" "$skipped"; }

step "dependencies"
tools/install-deps.sh

configure() {  # configure DIR [cmake args...]
  local dir=$1; shift
  # tools/run.sh configures build/ without the tests; they are turned on here again.
  cmake -S "$root" -B "$dir" -G Ninja -DSIGNPOST_WERROR=ON -DSIGNPOST_BUILD_TESTS=ON "$@" >/dev/null
}

step "case-folding table matches its generator"
tools/check_casefold.sh

step "Release build and tests"
configure build -DCMAKE_BUILD_TYPE=Release
cmake --build build -j "$jobs"
quick_args=()
[ -n "${QUICK:-}" ] && quick_args=(-LE soak)
# While the Release tests run, port 8008 is held on every address, as a service started with
# tools/run.sh would hold it: every test that serves on that port must do so in a network
# namespace of its own, and passes beside a running service. (Where something already holds the
# port, that does the same.)
python3 -c 'import socket, time
s = socket.socket()
s.bind(("0.0.0.0", 8008))
s.listen()
time.sleep(3600)' 2>/dev/null &
port_holder=$!
trap 'kill "$port_holder" 2>/dev/null || true' EXIT
run_ctest build "${quick_args[@]}"
kill "$port_holder" 2>/dev/null || true

if [ -n "${QUICK:-}" ]; then summary; exit 0; fi

step "Release build without the actor's JSON-LD context (ACTOR_JSONLD_CONTEXT=OFF)"
# The warning this setting gives at configure time is expected here.
configure build-nocontext -DCMAKE_BUILD_TYPE=Release -DACTOR_JSONLD_CONTEXT=OFF
cmake --build build-nocontext -j "$jobs"
# The system tests (label system: a real systemd, certificates, failover, Kubernetes) deploy
# the build as a deployer would; once, in the Release build above, is enough.
run_ctest build-nocontext -LE 'soak|system'

# The C++ tests: every GoogleTest case (Suite.Name) and the fuzz corpora's replays.
cxx_tests='\.|^fuzz_replay_'

step "unit, parser and wire tests with char unsigned (-funsigned-char, as on arm64)"
# arm64's char is unsigned: a byte class or comparison that leans on char's sign shows here,
# natively and fast, before the emulated arm64 run below.
configure build-uchar -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS=-funsigned-char
cmake --build build-uchar -j "$jobs"
run_ctest build-uchar -R "$cxx_tests"

step "arm64_suite: the arm64 cross build's tests under qemu-aarch64-static"
# Every test executable runs under qemu (the toolchain file's emulator); the end-to-end, proxy,
# fediverse and split-domain tests start the arm64 signpost by its path, in a user namespace
# where the kernel hands arm64 executables to qemu (tests/support/binfmt.py). Not here: the soak
# (its memory and time figures would be qemu's), the image tests (image_multiarch runs the arm64
# image), and the tests of the unit, certificates, failover and the profile page, whose subject
# (systemd, the proxies, the page the build writes) is the same on every machine.
configure build-arm64 -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/aarch64-linux-gnu.cmake"
cmake --build build-arm64 -j "$jobs"
machine=$(readelf -h build-arm64/src/signpost | sed -n 's/^ *Machine: *//p')
[ "$machine" = AArch64 ] || { echo "build-arm64/src/signpost is for $machine"; exit 1; }
if reason=$(python3 tests/support/binfmt.py --check 2>&1); then
  ctest_prefix=(python3 "$root/tests/support/binfmt.py" --)
  run_ctest build-arm64 -R "$cxx_tests|^e2e_|^proxy_|^fediverse_|^split_"
  ctest_prefix=()
elif [ "${CI:-}" = true ]; then
  echo "arm64_suite: cannot run arm64 executables by their path: $reason"
  failed=$((failed + 1)); summary; exit 1
else
  # Without that (before Linux 6.7, or not root) the test executables still run under qemu.
  echo "SKIP: arm64_suite's end-to-end, proxy and fediverse tests: $reason"
  skipped=$((skipped + 1))
  run_ctest build-arm64 -R "$cxx_tests"
fi

step "AddressSanitizer and UndefinedBehaviorSanitizer"
CXX=clang++ configure build-asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSIGNPOST_SANITIZE=address,undefined
cmake --build build-asan -j "$jobs"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  run_ctest build-asan

step "ThreadSanitizer: the tests with concurrent connections"
CXX=clang++ configure build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSIGNPOST_SANITIZE=thread
cmake --build build-tsan -j "$jobs" --target wire_test app_wire_test
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
  run_ctest build-tsan -R '^(Wire|AppWire)'

step "fuzzing, ${fuzz_seconds}s per target"
CXX=clang++ configure build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSIGNPOST_BUILD_FUZZERS=ON
cmake --build build-fuzz -j "$jobs"
pids=()
fuzzers=0
for bin in build-fuzz/fuzz/*_fuzz; do
  name=$(basename "$bin" _fuzz)
  work=$(mktemp -d)
  dict=()  # the request parser's fuzzer starts from HTTP's tokens; the others need none
  [ "$name" = request_parser ] && dict=(-dict="$root/fuzz/http.dict")
  fuzzers=$((fuzzers + 1))
  ( cd "$work" && "$root/$bin" "${dict[@]}" -max_total_time="$fuzz_seconds" -print_final_stats=1 \
      "$work" "$root/fuzz/corpus/$name" >"$work/log" 2>&1 \
    && echo "fuzz $name: ok ($(grep -m1 -o 'stat::number_of_executed_units: [0-9]*' "$work/log"))" \
    || { echo "fuzz $name: FAILED"; tail -n 40 "$work/log"; exit 1; } ) &
  pids+=($!)
done
status=0
for pid in "${pids[@]}"; do wait "$pid" || status=1; done
if [ "$status" -ne 0 ]; then failed=$((failed + 1)); summary; exit 1; fi
passed=$((passed + fuzzers))

step "all tests passed"
summary
