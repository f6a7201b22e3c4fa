#!/usr/bin/env bash
# Installs what the build and the tests need, when any of it is missing. Safe to run again; does
# nothing when everything is there.
#
#   tools/install-deps.sh          everything: the build's packages and the tests'
#   tools/install-deps.sh build    only what building and running the service need
#   tools/install-deps.sh image    what tools/image.sh needs for amd64, arm64 or both
set -euo pipefail

mode=${1:-all}
case "$mode" in
  build | image | all) ;;
  *) echo "usage: $0 [build|image|all]" >&2; exit 2 ;;
esac

# Building the service (without its tests) and running it need these alone.
build_packages=(cmake ninja-build g++)
# The image for both machines: podman, tini, and the cross compiler for arm64 (on amd64).
image_packages=(podman tini)
[ "$(uname -m)" = x86_64 ] && image_packages+=(g++-aarch64-linux-gnu)
# The tests, sanitizer and fuzzing builds and the benchmarks need these besides.
packages=(
  clang libclang-rt-14-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  libicu-dev unicode-data
  nginx openssl curl wrk nftables
  nodejs npm python3 procps
  podman runc tini containernetworking-plugins catatonit
  caddy apache2 iproute2
  haproxy python3-yaml
  mmdebstrap pebble certbot python3-certbot-nginx python3-certbot-apache
  chromium libnss3-tools
  testssl.sh
  g++-aarch64-linux-gnu qemu-user-static
)
if [ "$mode" = build ]; then
  packages=("${build_packages[@]}")
elif [ "$mode" = image ]; then
  packages=("${build_packages[@]}" "${image_packages[@]}")
else
  packages=("${build_packages[@]}" "${packages[@]}")
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
# Node.js and npm may come from outside Debian's packages on a machine; a working binary counts.
filtered=()
for p in "${missing[@]}"; do
  case "$p" in
    nodejs) command -v node >/dev/null || filtered+=("$p") ;;
    npm) command -v npm >/dev/null || filtered+=("$p") ;;
    *) filtered+=("$p") ;;
  esac
done
if [ ${#filtered[@]} -gt 0 ]; then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -qq
  $sudo apt-get install -y -qq --no-install-recommends "${filtered[@]}"
fi

if [ "$mode" = build ]; then exit 0; fi

# The arm64 image's tini, on amd64: the statically linked one from Debian's arm64 tini package,
# taken with apt for that architecture (its lists in a directory of their own, so the machine's
# apt and dpkg stay as they are) and unpacked where tools/image.sh looks for it.
tini_arm64=/var/cache/signpost/tini-arm64
if [ "$(uname -m)" = x86_64 ] && [ ! -x "$tini_arm64/usr/bin/tini-static" ]; then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  apt_dir=$(mktemp -d)
  mkdir -p "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial"
  # apt fetches as its own user _apt where that user may write.
  $sudo chown -R _apt "$apt_dir" 2>/dev/null || chmod 755 "$apt_dir"
  apt_arm64=(apt-get -qq -o Dir::State::Lists="$apt_dir/lists" -o Dir::Cache="$apt_dir/cache"
             -o Dir::State::status=/dev/null -o APT::Architecture=arm64
             -o APT::Architectures::=arm64)
  $sudo "${apt_arm64[@]}" update
  (cd "$apt_dir" && $sudo "${apt_arm64[@]}" download tini:arm64)
  $sudo mkdir -p "$tini_arm64"
  $sudo dpkg-deb -x "$apt_dir"/tini_*_arm64.deb "$tini_arm64"
  $sudo rm -rf "$apt_dir"
  [ -x "$tini_arm64/usr/bin/tini-static" ] || { echo "no tini-static in tini:arm64" >&2; exit 1; }
fi

# Everything below is for the tests only.
if [ "$mode" = image ]; then exit 0; fi

# The npm packages the tests run, from tests/system/e2e/package-lock.json into tests/system/e2e/node_modules;
# again only when the lock file differs from the one last installed.
node_dir="$(cd "$(dirname "$0")/.." && pwd)/tests/system/e2e"
if ! cmp -s "$node_dir/package-lock.json" "$node_dir/node_modules/.signpost-installed-lock"; then
  (cd "$node_dir" && npm ci --no-audit --no-fund --loglevel=error)
  cp "$node_dir/package-lock.json" "$node_dir/node_modules/.signpost-installed-lock"
fi
