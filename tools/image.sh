#!/usr/bin/env bash
# Builds signpost for one account, linked statically, and makes a container image of it:
# FROM scratch, holding only that binary and tini (as PID 1, so that a stop ends it at once),
# run as user 65534, port 8008. Needs podman or buildah; nothing is pulled, so it works offline.
#
#   tools/image.sh [--arch amd64|arm64|both] [cmake -D settings...]
#   tools/image.sh -DACCOUNT_USERNAME=alice -DACCOUNT_DOMAIN=social.example \
#                  -DACCOUNT_PUBLIC_KEY_FILE=public.pem
#   tools/image.sh --arch both -DACCOUNT_USERNAME=alice ...
#
# --arch says for which machines (default: this machine's). An architecture other than this
# machine's is cross-built: arm64 on amd64 with cmake/aarch64-linux-gnu.cmake. `both` makes an
# image for each and a manifest list over the two, under the one name, from which every machine
# pulls its own; the two images are tagged <name>-amd64 and <name>-arm64 besides.
#
# The settings are those of README's "Settings" and stay in the build directory's cache, as
# with tools/run.sh. The image is tagged localhost/signpost:<version>, the version from
# `git describe` (podman gives a name without a registry that prefix in any case).
#
# The same checkout and settings give the same binary bytes and the same image digest, on any
# machine with the same Debian packages: every time in the image is SOURCE_DATE_EPOCH, by
# default the time of the last commit, and no path or host name goes into the binary or the
# layer. It prints the sha256 of each binary put into an image, and each image's digest and ID.
#   SIGNPOST_IMAGE_BUILD_DIR  build directory (default: build-image at the top of the tree); the
#                             arm64 build of `both` is in the same name with -arm64 appended
#   SIGNPOST_IMAGE            image name and tag (default: localhost/signpost:<version>)
#   SOURCE_DATE_EPOCH         the image's time stamps (default: the last commit's time)
#   TINI                      this machine's statically linked tini (default: /usr/bin/tini-static)
#   TINI_ARM64                arm64's, when cross-built (default: the one tools/install-deps.sh
#                             takes from Debian's arm64 tini package)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

die() { echo "image.sh: $*" >&2; exit 1; }

arch=""
if [ "${1:-}" = --arch ]; then
  arch=${2:-}
  shift 2 || die "--arch needs amd64, arm64 or both"
fi
case "$(uname -m)" in
  x86_64) native=amd64 ;;
  aarch64) native=arm64 ;;
  *) native=$(uname -m) ;;
esac
arch=${arch:-$native}
case "$arch" in
  amd64 | arm64) arches=("$arch") ;;
  both) arches=(amd64 arm64) ;;
  *) die "--arch $arch: amd64, arm64 or both" ;;
esac

build=${SIGNPOST_IMAGE_BUILD_DIR:-$root/build-image}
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
[ "$arch" != both ] || command -v podman >/dev/null || die "a manifest list needs podman"

version=$(git -C "$root" describe --tags --always --dirty 2>/dev/null || echo dev)
image=${SIGNPOST_IMAGE:-localhost/signpost:$version}
epoch=${SOURCE_DATE_EPOCH:-$(git -C "$root" log -1 --format=%ct 2>/dev/null || echo 0)}
export SOURCE_DATE_EPOCH=$epoch

# build_for ARCH DIR TAG [settings...]: the binary for ARCH in DIR and its image TAG.
build_for() {
  local target=$1 dir=$2 tag=$3
  shift 3
  local toolchain=() strip=strip tini
  if [ "$target" = "$native" ]; then
    tini=${TINI:-/usr/bin/tini-static}
    [ -x "$tini" ] ||
      die "no $tini; on Debian or Ubuntu the package tini ships it: sudo apt-get install tini"
  elif [ "$target" = arm64 ] && [ "$native" = amd64 ]; then
    toolchain=(-DCMAKE_TOOLCHAIN_FILE="$root/cmake/aarch64-linux-gnu.cmake")
    strip=aarch64-linux-gnu-strip
    command -v aarch64-linux-gnu-g++ >/dev/null ||
      die "no cross compiler for arm64; tools/install-deps.sh image installs it"
    tini=${TINI_ARM64:-/var/cache/signpost/tini-arm64/usr/bin/tini-static}
    [ -x "$tini" ] ||
      die "no arm64 tini at $tini; tools/install-deps.sh image takes it from Debian's package"
  else
    die "cannot build for $target on $native; build there"
  fi
  [ "$(realpath -m "$dir")" != "$root/build" ] || die "build/ is tools/run.sh's; choose another"

  local generator=()
  if [ ! -f "$dir/CMakeCache.txt" ] && command -v ninja >/dev/null; then generator=(-G Ninja); fi
  # -static comes last so that no setting given can undo it: the image has no C library to load.
  cmake -S "$root" -B "$dir" "${generator[@]}" "${toolchain[@]}" -DCMAKE_BUILD_TYPE=Release \
    -DSIGNPOST_BUILD_TESTS=OFF "$@" -DCMAKE_EXE_LINKER_FLAGS=-static >/dev/null
  cmake --build "$dir" --target signpost -j "$(nproc)"
  local binary=$dir/src/signpost
  if readelf -l "$binary" | grep -q 'program interpreter'; then
    die "$binary is linked dynamically; it cannot run in an empty image"
  fi

  local context=$dir/image-context
  rm -rf "$context"
  mkdir -p "$context"
  cp "$root/deploy/container/Containerfile" "$context/"
  cp "$tini" "$context/tini"
  "$strip" -o "$context/signpost" "$binary"
  # The layer's files carry the image's time, whatever the builder makes of the context's.
  touch -h -d "@$epoch" "$context"/*

  "${builder[@]}" --arch "$target" --timestamp "$epoch" -f "$context/Containerfile" -t "$tag" \
    "$context"
  echo "binary $target: sha256 $(sha256sum <"$context/signpost" | cut -d' ' -f1)"
}

# show ARCH NAME: the digest of the image's manifest as this store holds it, and its ID (the
# digest of its configuration, which a registry keeps as it is).
show() {
  echo "image $1: $(podman image inspect --format '{{.Digest}}' "$2")"
  echo "image $1 id: sha256:$(podman image inspect --format '{{.Id}}' "$2")"
}

if [ "$arch" != both ]; then
  build_for "$arch" "$build" "$image" "$@"
  if [ "${builder[0]}" = podman ]; then show "$arch" "$image"; fi
else
  build_for amd64 "$build" "$image-amd64" "$@"
  build_for arm64 "$build-arm64" "$image-arm64" "$@"
  podman manifest rm "$image" >/dev/null 2>&1 || true
  podman manifest create "$image" >/dev/null
  for a in amd64 arm64; do
    podman manifest add "$image" "containers-storage:$image-$a" >/dev/null
    show "$a" "$image-$a"
  done
fi
echo "image: $image"
