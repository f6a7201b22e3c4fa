#!/usr/bin/env bash
# Installs the packages the build needs, builds the service (Release, Ninja, in build/) and runs
# it in the foreground. Arguments go to the configure step, e.g. the account settings:
#   tools/run.sh -DACCOUNT_USERNAME=alice -DACCOUNT_DOMAIN=social.example
set -euo pipefail
cd "$(dirname "$0")/.."
tools/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release "$@"
cmake --build build --target signpost
exec ./build/src/signpost
