#!/usr/bin/env bash
# The guide's Apache virtual host as written, its DocumentRoot included, through Apache's own
# configuration check: with no such directory the check warns (AH00112); after the guide's
# command that makes it, the check is clean. Only the certificate's paths are changed, to a
# throwaway certificate. /var/www is a fresh tmpfs in a mount namespace of the test's own, so
# the machine's stays as it is.
#   apache_document_root.sh GUIDE
# Needs root (the mount namespace) and apache2; otherwise it skips (exit 77), except in CI.
set -u
guide=$1
support=$(dirname "$0")/../../support

skip() {
  echo "SKIP: $*"
  [ "${CI:-}" = true ] && exit 1
  exit 77
}

[ "$(id -u)" -eq 0 ] || skip "needs root for a mount namespace"
command -v apache2 >/dev/null || skip "apache2 not found (tools/install-deps.sh installs it)"
[ -d /var/www ] || skip "no /var/www to lay a tmpfs over"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
python3 "$support/guide.py" "$guide" "recipe apache" >"$work/site.conf" || exit 1
python3 "$support/guide.py" "$guide" "apache document root" >"$work/make-root.sh" || exit 1
root=$(sed -n 's/^ *DocumentRoot *//p' "$work/site.conf")
[ -n "$root" ] || { echo "the recipe has no DocumentRoot"; exit 1; }
grep -qF "$root" "$work/make-root.sh" || { echo "the command does not make $root"; exit 1; }

openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 \
  -subj /CN=social.example -keyout "$work/privkey.pem" -out "$work/fullchain.pem" 2>/dev/null
sed -i -e "s|^\( *SSLCertificateFile\) .*|\1 $work/fullchain.pem|" \
       -e "s|^\( *SSLCertificateKeyFile\) .*|\1 $work/privkey.pem|" "$work/site.conf"
modules=/usr/lib/apache2/modules
{
  echo "ServerRoot /etc/apache2"
  echo "DefaultRuntimeDir $work"
  echo "PidFile $work/apache2.pid"
  echo "ErrorLog $work/error.log"
  for m in mpm_event authz_core socache_shmcb proxy proxy_http ssl headers alias mime rewrite; do
    echo "LoadModule ${m}_module $modules/mod_$m.so"
  done
  echo "Listen 443"
  echo "ServerName localhost"
  echo "Include $work/site.conf"
} >"$work/apache2.conf"

cat >"$work/check.sh" <<CHECK
set -u
mount -t tmpfs tmpfs /var/www
sudo() { "\$@"; }
echo "--- before"
APACHE_RUN_DIR=$work apache2 -t -f $work/apache2.conf 2>&1
set -e
. $work/make-root.sh
echo "--- after"
APACHE_RUN_DIR=$work apache2 -t -f $work/apache2.conf 2>&1
CHECK
out=$(unshare -m --propagation private bash "$work/check.sh" 2>&1) || {
  printf '%s\n' "$out"; echo "the check failed"; exit 1; }
before=${out%%--- after*}
after=${out#*--- after}
printf '%s\n' "$out"
grep -q AH00112 <<<"$before" || { echo "no AH00112 without the directory: the check proves nothing"; exit 1; }
grep -q AH00112 <<<"$after" && { echo "AH00112 after the guide's command"; exit 1; }
grep -q 'Syntax OK' <<<"$after" || { echo "the recipe does not check"; exit 1; }
echo "the recipe's DocumentRoot: AH00112 without it, clean once the guide's command made it"
