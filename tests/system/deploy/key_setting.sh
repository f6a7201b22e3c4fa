#!/usr/bin/env bash
# A key text with line breaks must reach the compiled-in constant whole, and stay whole when the
# build configures itself again without being given the key.
set -eu
source_dir=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# A real key, so that the configure's own check with openssl takes it.
line1=MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAEPjzvovtInPNkNkZwFdDyQykqi+rW
line2=LfyrphL0EjRV//4GUc28JeWNhjZpIsVwSEeQjIJPAU2n3jgahBsAOAuezw==
key=$(printf -- '-----BEGIN PUBLIC KEY-----\n%s\r\n%s\n-----END PUBLIC KEY-----' "$line1" "$line2")
want="kPublicKeyPem = \"-----BEGIN PUBLIC KEY-----\\012$line1\\015\\012$line2\\012-----END PUBLIC KEY-----\";"
cmake -S "$source_dir" -B "$work" -G Ninja -DSIGNPOST_BUILD_TESTS=OFF -DACCOUNT_PUBLIC_KEY_PEM="$key" >/dev/null
grep -qF "$want" "$work/src/generated/account.h" || { echo "key not compiled in whole"; exit 1; }
cmake -S "$source_dir" -B "$work" >/dev/null
grep -qF "$want" "$work/src/generated/account.h" || { echo "key cut by a later configure"; exit 1; }
echo "key with line breaks survives configuring again"
