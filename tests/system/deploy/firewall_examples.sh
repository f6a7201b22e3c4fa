#!/usr/bin/env bash
# Checks the guide's firewall examples, as a deployer would copy them, with the tools that read them:
#   dropin UNIT   the systemd drop-in beside the unit, through systemd-analyze verify: no error
#                 and no warning (and a broken drop-in in the same place must be reported, so a
#                 pass shows that the drop-in was read)
#   nftables      the nftables ruleset through nft --check, in a private network namespace, and
#                 loaded twice there beside another table, which must stay
# A missing tool or namespace skips (exit 77), except in CI, where it fails.
set -u
guide=$1
mode=$2
support=$(dirname "$0")/../../support

skip() {
  echo "SKIP: $*"
  [ "${CI:-}" = true ] && exit 1
  exit 77
}

# The fenced block after the guide's marker line <!-- test: ID -->.
block() {
  python3 "$support/guide.py" "$guide" "$1" || exit 1
}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

case "$mode" in
  dropin)
    unit=$3
    command -v systemd-analyze >/dev/null || skip "systemd-analyze not found"
    block "firewall drop-in" >"$work/firewall.conf"
    grep -qx 'IPAddressDeny=any' "$work/firewall.conf" || { echo "no drop-in in the guide"; exit 1; }
    cp "$unit" "$work/signpost.service"
    mkdir "$work/signpost.service.d"
    printf '[Service]\nIPAddressAllow=no-such-address\n' >"$work/signpost.service.d/broken.conf"
    out=$(systemd-analyze verify "$work/signpost.service" 2>&1)
    grep -q 'broken.conf' <<<"$out" || { echo "systemd-analyze does not read drop-ins here"; exit 1; }
    rm "$work/signpost.service.d/broken.conf"
    cp "$work/firewall.conf" "$work/signpost.service.d/firewall.conf"
    out=$(systemd-analyze verify "$work/signpost.service" 2>&1)
    rc=$?
    [ -n "$out" ] && printf '%s\n' "$out"
    [ "$rc" -eq 0 ] && [ -z "$out" ] || exit 1
    echo "drop-in verifies"
    ;;
  nftables)
    command -v nft >/dev/null || skip "nft not found (Debian package nftables)"
    block "nftables ruleset" >"$work/signpost.nft"
    grep -q 'dport 8008 drop' "$work/signpost.nft" || { echo "no ruleset in the guide"; exit 1; }
    # --check still asks the kernel, so it runs where no real table can be touched.
    unshare -n true 2>/dev/null || skip "cannot make a private network namespace"
    unshare -n nft --check -f "$work/signpost.nft" || exit 1
    echo "ruleset checks"
    # Loaded twice beside another's table (a container engine's port forwarding, say), in a
    # network namespace of its own: the other table stays, and the rules are there once.
    cat >"$work/load.sh" <<LOAD
set -e
nft add table ip engine
nft add chain ip engine forward '{ type nat hook prerouting priority -100; }'
nft -f "$work/signpost.nft"
nft -f "$work/signpost.nft"
nft list ruleset
LOAD
    out=$(unshare -n bash "$work/load.sh" 2>&1) || { printf '%s\n' "$out"; exit 1; }
    grep -q 'table ip engine' <<<"$out" || { printf '%s\nthe other table is gone\n' "$out"; exit 1; }
    n=$(grep -c 'dport 8008 drop' <<<"$out")
    [ "$n" -eq 1 ] || { printf '%s\nthe drop rule is there %s times\n' "$out" "$n"; exit 1; }
    echo "loaded twice: the other table stays, the rules are there once"
    ;;
  *)
    echo "usage: $0 GUIDE dropin UNIT | GUIDE nftables"
    exit 2
    ;;
esac
