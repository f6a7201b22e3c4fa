#!/usr/bin/env bash
# Installs what the build and the tests need, when any of it is missing. Safe to run again; does
# nothing when everything is there.
#
#   tools/install-deps.sh          everything: the build's packages and the tests'
#   tools/install-deps.sh build    only what building and running the service need
set -euo pipefail

mode=${1:-all}
case "$mode" in
  build | all) ;;
  *) echo "usage: $0 [build|all]" >&2; exit 2 ;;
esac

# Building the service (without its tests) and running it need these alone.
build_packages=(cmake ninja-build g++)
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
  g++-aarch64-linux-gnu qemu-user-static
)
if [ "$mode" = build ]; then
  packages=("${build_packages[@]}")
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

# Everything below is for the tests only.
if [ "$mode" = build ]; then exit 0; fi

# The npm packages the tests run, from tests/system/e2e/package-lock.json into tests/system/e2e/node_modules;
# again only when the lock file differs from the one last installed.
node_dir="$(cd "$(dirname "$0")/.." && pwd)/tests/system/e2e"
if ! cmp -s "$node_dir/package-lock.json" "$node_dir/node_modules/.signpost-installed-lock"; then
  (cd "$node_dir" && npm ci --no-audit --no-fund --loglevel=error)
  cp "$node_dir/package-lock.json" "$node_dir/node_modules/.signpost-installed-lock"
fi
