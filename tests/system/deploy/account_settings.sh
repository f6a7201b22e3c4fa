#!/usr/bin/env bash
# Configures the project once per case of the account's settings, all at once, and checks that
# the settings that would break every URL or publish a private key stop the configure, that each
# setting remote servers refuse gives its one warning, and that good settings give none. Cases
# that need keys made by openssl skip where it is missing (and fail under CI=true).
# Usage: account_settings.sh SOURCE_DIR
set -u
source_dir=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
keys=$work/keys
mkdir "$keys"

# A real EC public key, for the cases that need a valid key but no openssl.
cat >"$keys/ec_fixed.pem" <<'EOF'
-----BEGIN PUBLIC KEY-----
MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAEPjzvovtInPNkNkZwFdDyQykqi+rW
LfyrphL0EjRV//4GUc28JeWNhjZpIsVwSEeQjIJPAU2n3jgahBsAOAuezw==
-----END PUBLIC KEY-----
EOF
printf -- '-----BEGIN CERTIFICATE-----\nMIIBszCCAVmgAwIBAgIU\n-----END CERTIFICATE-----\n' >"$keys/cert.pem"
# A private key in the older form, for a refusal that needs no openssl; the body is made up.
printf -- '-----BEGIN RSA PRIVATE KEY-----\nMIIEowIBAAKCAQEAx1RTaEfzlEdVTd4fRLFd9le0JMFxFXg1HhnMtMTEBqldPaVR\n-----END RSA PRIVATE KEY-----\n' >"$keys/old_private.pem"
# Base64 of the right shape that no key parser takes.
printf -- '-----BEGIN PUBLIC KEY-----\nMFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAEPjzv\n-----END PUBLIC KEY-----\n' >"$keys/garbled.pem"

have_openssl=false
if command -v openssl >/dev/null; then
  have_openssl=true
  openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out "$keys/private.pem" 2>/dev/null &&
    openssl pkey -in "$keys/private.pem" -pubout -out "$keys/public.pem" &&
    openssl rsa -in "$keys/private.pem" -RSAPublicKey_out -out "$keys/rsa_public.pem" 2>/dev/null &&
    openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$keys/ec_private.pem" &&
    openssl pkey -in "$keys/ec_private.pem" -pubout -out "$keys/ec_public.pem" &&
    openssl pkey -in "$keys/private.pem" -pubout -outform DER -out "$keys/public.der" ||
    { echo "openssl could not make the test keys"; exit 1; }
fi
text() { cat "$1"; }  # for the cases: $(text FILE) is the file's text, as a shell gives it

# name | outcome | text the output must hold | needs | configure arguments (shell words)
# outcome: refused (configure fails), warned (succeeds with exactly one warning), clean (succeeds
# with none). needs: openssl where the case uses keys openssl makes, or where the configure's own
# openssl must reject the key.
cases=$(cat <<'EOF'
default_build|clean||-|
localhost_without_port|clean||-|-DACCOUNT_DOMAIN=localhost
rsa_key_file|clean||openssl|-DACCOUNT_DOMAIN=social.example -DACCOUNT_PUBLIC_KEY_FILE=$keys/public.pem
rsa_pkcs1_key_file|clean||openssl|-DACCOUNT_DOMAIN=social.example -DACCOUNT_PUBLIC_KEY_FILE=$keys/rsa_public.pem
ec_key_text|clean||openssl|-DACCOUNT_DOMAIN=social.example -DACCOUNT_PUBLIC_KEY_PEM="$(text $keys/ec_public.pem)"
relative_key_file|clean||-|-DACCOUNT_DOMAIN=social.example -DACCOUNT_PUBLIC_KEY_FILE=keys/ec_fixed.pem
mastodon_user_name|clean||-|-DACCOUNT_USERNAME=Alice.b-c__1
private_key_text|refused|would publish it to every client|openssl|-DACCOUNT_DOMAIN=social.example -DACCOUNT_PUBLIC_KEY_PEM="$(text $keys/private.pem)"
old_form_private_key_text|refused|would publish it to every client|-|-DACCOUNT_PUBLIC_KEY_PEM="$(text $keys/old_private.pem)"
private_key_file|refused|would publish it to every client|openssl|-DACCOUNT_DOMAIN=social.example -DACCOUNT_PUBLIC_KEY_FILE=$keys/ec_private.pem
private_key_beside_file|refused|would publish it to every client|openssl|-DACCOUNT_PUBLIC_KEY_FILE=$keys/public.pem -DACCOUNT_PUBLIC_KEY_PEM="$(text $keys/private.pem)"
file_name_as_key_text|refused|use -DACCOUNT_PUBLIC_KEY_FILE=|-|-DACCOUNT_PUBLIC_KEY_PEM=key.pem
der_key_file|refused|is not a PEM text file|openssl|-DACCOUNT_PUBLIC_KEY_FILE=$keys/public.der
certificate_as_key|refused|holds the block(s) "CERTIFICATE"|-|-DACCOUNT_PUBLIC_KEY_FILE=$keys/cert.pem
two_blocks|refused|must be one PEM block|-|-DACCOUNT_PUBLIC_KEY_PEM="$(text $keys/ec_fixed.pem; echo; text $keys/ec_fixed.pem)"
unparsable_key|refused|openssl cannot read|openssl|-DACCOUNT_PUBLIC_KEY_FILE=$keys/garbled.pem
key_file_and_text|refused|Both ACCOUNT_PUBLIC_KEY_FILE and ACCOUNT_PUBLIC_KEY_PEM|-|-DACCOUNT_PUBLIC_KEY_FILE=$keys/ec_fixed.pem -DACCOUNT_PUBLIC_KEY_PEM="$(text $keys/ec_fixed.pem)"
missing_key_file|refused|no such file: $keys/absent.pem|-|-DACCOUNT_PUBLIC_KEY_FILE=$keys/absent.pem
empty_domain|refused|ACCOUNT_DOMAIN is empty|-|-DACCOUNT_DOMAIN=
domain_with_scheme|refused|https://https://Social.Example//users/alice|-|-DACCOUNT_DOMAIN=https://Social.Example/
domain_with_space|refused|holds white space, which no URL|-|-DACCOUNT_DOMAIN="social .example"
empty_user_name|refused|ACCOUNT_USERNAME is empty|-|-DACCOUNT_USERNAME=
placeholder_key_in_production|warned|GoToSocial cannot decode it as an RSA key and Fedify|-|-DACCOUNT_DOMAIN=social.example
port_in_domain|warned|Mastodon looks the account up again at the host without the port, and Pleroma and Akkoma|-|-DACCOUNT_DOMAIN=social.example:8443 -DACCOUNT_PUBLIC_KEY_FILE=$keys/ec_fixed.pem
slash_in_domain|warned|holds a "/" or "@"|-|-DACCOUNT_DOMAIN=social.example/blog -DACCOUNT_PUBLIC_KEY_FILE=$keys/ec_fixed.pem
at_in_domain|warned|holds a "/" or "@"|-|-DACCOUNT_DOMAIN=me@social.example -DACCOUNT_PUBLIC_KEY_FILE=$keys/ec_fixed.pem
upper_case_domain|warned|holds upper-case letters|-|-DACCOUNT_DOMAIN=Social.example -DACCOUNT_PUBLIC_KEY_FILE=$keys/ec_fixed.pem
at_in_user_name|warned|Mastodon, Misskey, Pleroma and Akkoma refuse|-|-DACCOUNT_USERNAME=alice@home
slash_in_user_name|warned|route answers 404 for it|-|-DACCOUNT_USERNAME=alice/bob
space_in_user_name|warned|holds white space, which goes into the URLs|-|-DACCOUNT_USERNAME="alice smith"
user_name_mastodon_refuses|warned|not a user name that Mastodon accepts|-|-DACCOUNT_USERNAME=alice-
user_name_with_non_ascii|warned|not a user name that Mastodon accepts|-|-DACCOUNT_USERNAME=zoë
no_jsonld_context|warned|Mastodon, GoToSocial and Misskey refuse such an actor and Fedify|-|-DACTOR_JSONLD_CONTEXT=OFF
split_subdomain|clean||-|-DACCOUNT_DOMAIN=example.org -DACCOUNT_WEB_DOMAIN=social.example.org -DACCOUNT_PUBLIC_KEY_FILE=$keys/ec_fixed.pem
split_sibling_hosts|clean||-|-DACCOUNT_DOMAIN=me.example.org -DACCOUNT_WEB_DOMAIN=social.example.org -DACCOUNT_PUBLIC_KEY_FILE=$keys/ec_fixed.pem
split_unrelated_hosts|warned|GoToSocial then drops the actor's shared inbox|-|-DACCOUNT_DOMAIN=example.org -DACCOUNT_WEB_DOMAIN=example.net -DACCOUNT_PUBLIC_KEY_FILE=$keys/ec_fixed.pem
split_same_host|refused|is ACCOUNT_DOMAIN itself|-|-DACCOUNT_DOMAIN=example.org -DACCOUNT_WEB_DOMAIN=example.org
split_default_handle_host|refused|ACCOUNT_DOMAIN "localhost:8008" holds a port|-|-DACCOUNT_WEB_DOMAIN=social.example.org
split_web_domain_port|refused|ACCOUNT_WEB_DOMAIN "social.example.org:8443" holds a port|-|-DACCOUNT_DOMAIN=example.org -DACCOUNT_WEB_DOMAIN=social.example.org:8443
split_web_domain_scheme|refused|ACCOUNT_WEB_DOMAIN "https://social.example.org" holds a scheme|-|-DACCOUNT_DOMAIN=example.org -DACCOUNT_WEB_DOMAIN=https://social.example.org
split_web_domain_upper_case|refused|ACCOUNT_WEB_DOMAIN "Social.example.org" holds upper-case letters|-|-DACCOUNT_DOMAIN=example.org -DACCOUNT_WEB_DOMAIN=Social.example.org
split_web_domain_path|refused|ACCOUNT_WEB_DOMAIN "social.example.org/x" is not a bare host name|-|-DACCOUNT_DOMAIN=example.org -DACCOUNT_WEB_DOMAIN=social.example.org/x
split_handle_host_upper_case|refused|ACCOUNT_DOMAIN "Example.org" holds upper-case letters|-|-DACCOUNT_DOMAIN=Example.org -DACCOUNT_WEB_DOMAIN=social.example.org
EOF
)

run_case() {  # name, then the configure arguments
  local dir=$work/$1
  shift
  mkdir -p "$dir"
  (cd "$work" && cmake -S "$source_dir" -B "$dir/build" -G Ninja -DSIGNPOST_BUILD_TESTS=OFF "$@" \
     >"$dir/out" 2>&1; echo $? >"$dir/rc")
}

ran=()
skipped=0
while IFS='|' read -r name outcome needle needs args; do
  if [ "$needs" = openssl ] && ! $have_openssl; then
    echo "skip $name: openssl not found"
    skipped=$((skipped + 1))
    continue
  fi
  eval "run_case $name $args" &
  ran+=("$name|$outcome|$needle")
done <<<"$cases"
wait

failed=0
fail() { echo "FAIL $1: $2"; grep -v '^-- ' "$work/$1/out" | sed 's/^/    /'; failed=$((failed + 1)); }
for entry in "${ran[@]}"; do
  IFS='|' read -r name outcome needle <<<"$entry"
  needle=${needle//\$keys/$keys}
  out=$work/$name/out
  rc=$(cat "$work/$name/rc")
  warnings=$(grep -c '^CMake Warning' "$out")
  case $outcome in
    refused) [ "$rc" -ne 0 ] || { fail "$name" "configured, should have been refused"; continue; } ;;
    warned) [ "$rc" -eq 0 ] && [ "$warnings" -eq 1 ] ||
      { fail "$name" "want success with one warning, got status $rc and $warnings warnings"; continue; } ;;
    clean) [ "$rc" -eq 0 ] && [ "$warnings" -eq 0 ] ||
      { fail "$name" "want success without warnings, got status $rc and $warnings warnings"; continue; } ;;
  esac
  # CMake wraps its messages; compare them joined into one line.
  if [ -n "$needle" ] && ! tr -s ' \n' ' ' <"$out" | grep -qF -- "$needle"; then
    fail "$name" "output lacks: $needle"
    continue
  fi
  # Neither the output nor the cache may hold any line of a private key.
  leaked=$(cat "$out" "$work/$name/build/CMakeCache.txt" 2>/dev/null |
           grep -cFf <(cat "$keys"/*private.pem | awk 'length >= 40 && !/-----/'))
  [ "$leaked" -eq 0 ] || { fail "$name" "a private key's text shows in the output or the cache"; continue; }
  echo "ok $name"
done

# The key file is read at every configure and the build configures again when it changes; its
# final line break is dropped and the inner ones kept.
literal() {  # the C++ literal that account.h holds for FILE's text
  printf 'kPublicKeyPem = "%s";' "$(sed ':a;N;$!ba;s/\n/\\012/g' "$1")"
}
build=$work/edited/build
cp "$keys/ec_fixed.pem" "$work/key.pem"
if ! cmake -S "$source_dir" -B "$build" -G Ninja -DSIGNPOST_BUILD_TESTS=OFF \
       -DACCOUNT_PUBLIC_KEY_FILE="$work/key.pem" >"$work/edited.out" 2>&1; then
  echo "FAIL key_file_edited: configure"; cat "$work/edited.out"; failed=$((failed + 1))
elif ! grep -qF "$(literal "$keys/ec_fixed.pem")" "$build/src/generated/account.h"; then
  echo "FAIL key_file_edited: account.h does not hold the file's text"; failed=$((failed + 1))
else
  { head -1 "$keys/ec_fixed.pem"; printf 'MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAEPjzvovtInPNkNkZwFdDyQykqi+rW\r\n'
    tail -2 "$keys/ec_fixed.pem"; } >"$work/key.pem"
  if ! cmake --build "$build" --target build.ninja >"$work/edited.out" 2>&1; then
    echo "FAIL key_file_edited: build"; cat "$work/edited.out"; failed=$((failed + 1))
  elif ! grep -qF "$(literal "$work/key.pem" | sed 's/\r/\\015/')" "$build/src/generated/account.h"; then
    echo "FAIL key_file_edited: the build did not take the edited key file"; failed=$((failed + 1))
  else
    echo "ok key_file_edited"
  fi
fi

[ "$failed" -eq 0 ] || { echo "$failed case(s) failed"; exit 1; }
if [ "$skipped" -gt 0 ]; then
  [ "${CI:-}" = true ] && { echo "openssl missing, and CI runs every case"; exit 1; }
  exit 77
fi
echo "all cases passed"
