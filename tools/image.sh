#!/usr/bin/env bash
# Builds signpost for one account, linked statically, and makes a container image of it:
# FROM scratch, holding only that binary and tini (as PID 1, so that a stop ends it at once),
# run as user 65534, port 8008. Needs podman or buildah; nothing is pulled, so it works offline.
#
#   tools/image.sh [cmake -D settings...]
#   tools/image.sh -DACCOUNT_USERNAME=alice -DACCOUNT_DOMAIN=social.example \
#                  -DACCOUNT_PUBLIC_KEY_FILE=public.pem
#
# The settings are those of README's "Settings" and stay in the build directory's cache, as
# with tools/run.sh. The image is tagged localhost/signpost:<version>, the version from
# `git describe` (podman gives a name without a registry that prefix in any case).
#   SIGNPOST_IMAGE_BUILD_DIR  build directory (default: build-image at the top of the tree)
#   SIGNPOST_IMAGE            image name and tag (default: localhost/signpost:<version>)
#   TINI                      the statically linked tini (default: /usr/bin/tini-static)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${SIGNPOST_IMAGE_BUILD_DIR:-$root/build-image}
tini=${TINI:-/usr/bin/tini-static}

die() { echo "image.sh: $*" >&2; exit 1; }
# The static link and the settings would stay in build/'s cache and change what tools/run.sh
# builds.
[ "$(realpath -m "$build")" != "$root/build" ] || die "build/ is tools/run.sh's; choose another"

if command -v podman >/dev/null; then
  builder=(podman build)
elif command -v buildah >/dev/null; then
  builder=(buildah build)
else
  die "needs podman or buildah to make the image; on Debian or Ubuntu: sudo apt-get install podman"
fi
[ -x "$tini" ] ||
  die "no $tini; on Debian or Ubuntu the package tini ships it: sudo apt-get install tini"

version=$(git -C "$root" describe --tags --always --dirty 2>/dev/null || echo dev)
image=${SIGNPOST_IMAGE:-localhost/signpost:$version}

generator=()
if [ ! -f "$build/CMakeCache.txt" ] && command -v ninja >/dev/null; then generator=(-G Ninja); fi
# -static comes last so that no setting given can undo it: the image has no C library to load.
cmake -S "$root" -B "$build" "${generator[@]}" -DCMAKE_BUILD_TYPE=Release \
  -DSIGNPOST_BUILD_TESTS=OFF "$@" -DCMAKE_EXE_LINKER_FLAGS=-static >/dev/null
cmake --build "$build" --target signpost -j "$(nproc)"
binary=$build/src/signpost
if readelf -l "$binary" | grep -q 'program interpreter'; then
  die "$binary is linked dynamically; it cannot run in an empty image"
fi

context=$build/image-context
rm -rf "$context"
mkdir -p "$context"
cp "$root/deploy/container/Containerfile" "$context/"
cp "$tini" "$context/tini"
strip -o "$context/signpost" "$binary"

"${builder[@]}" -f "$context/Containerfile" -t "$image" "$context"
echo "image: $image"
