#!/usr/bin/env bash
# Installs what building and running need (cmake, ninja, g++), builds the service alone (Release,
# Ninja, in build/, without the tests) and runs it in the foreground. Arguments go to the
# configure step, e.g. the account settings:
#   tools/run.sh -DACCOUNT_USERNAME=alice -DACCOUNT_DOMAIN=social.example
set -euo pipefail
cd "$(dirname "$0")/.."
tools/install-deps.sh build
# Without the tests the configure step needs no GoogleTest; tools/test.sh turns them on again.
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DSIGNPOST_BUILD_TESTS=OFF "$@"
cmake --build build --target signpost
exec ./build/src/signpost
