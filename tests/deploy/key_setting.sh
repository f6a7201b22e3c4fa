#!/usr/bin/env bash
# A key text with line breaks must reach the compiled-in constant whole, and stay whole when the
# build configures itself again without being given the key.
set -eu
source_dir=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
key=$(printf -- '-----BEGIN PUBLIC KEY-----\nMFkwEwYH\r\nKoZIzj0C\n-----END PUBLIC KEY-----')
want='kPublicKeyPem = "-----BEGIN PUBLIC KEY-----\012MFkwEwYH\015\012KoZIzj0C\012-----END PUBLIC KEY-----";'
cmake -S "$source_dir" -B "$work" -G Ninja -DSIGNPOST_BUILD_TESTS=OFF -DACCOUNT_PUBLIC_KEY_PEM="$key" >/dev/null
grep -qF "$want" "$work/src/generated/account.h" || { echo "key not compiled in whole"; exit 1; }
cmake -S "$source_dir" -B "$work" >/dev/null
grep -qF "$want" "$work/src/generated/account.h" || { echo "key cut by a later configure"; exit 1; }
echo "key with line breaks survives configuring again"
