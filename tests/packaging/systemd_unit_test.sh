#!/usr/bin/env bash
# The installed systemd files: the unit names the installed program and configuration, passes
# systemd-analyze verify, rates 3.0 or lower in systemd-analyze security (also with the drop-in
# README gives for a broker), and keeps its service promises; the sysusers entry creates the
# user; the example configuration, without its commands, is put in place once and never
# overwritten.
#
#   systemd_unit_test.sh PREFIX BUILD_DIR WORK_DIR
set -euo pipefail
prefix="$1"
build="$2"
work="$3"
rm -rf "$work"
mkdir -p "$work"
unit="$prefix/lib/systemd/system/qvrhost.service"

fail() { echo "FAILED: $*" >&2; exit 1; }
has() { grep -qx -- "$1" "$unit" || fail "the unit lacks the line: $1"; }

[ -f "$unit" ] || fail "no unit at $unit"
has "ExecStart=$prefix/bin/qvrhost --config $prefix/etc/qvr/qvrhost.toml --log-dir /var/log/qvr"
has "Type=notify"
has "WatchdogSec=30"
has "RestartPreventExitStatus=2"
has "Restart=on-failure"
has "User=qvr"
has "SupplementaryGroups=dialout"
has "RuntimeDirectory=qvrhost"
has "StateDirectory=qvrhost"
has "DevicePolicy=closed"
has "RestrictAddressFamilies=AF_UNIX"
has 'ExecReload=/bin/kill -HUP $MAINPID'
! grep -q '@[A-Z_]*@' "$unit" || fail "an unsubstituted @VAR@ in the unit"
# Exit 2 (a bad configuration, a ledger file refused) is the one status not restarted; exit 1
# (a full disk at the start, say) is, as README says.
[ "$(grep '^RestartPreventExitStatus=' "$unit")" = "RestartPreventExitStatus=2" ] ||
    fail "the unit prevents restarts for other statuses than 2"
readme="$(dirname "$0")/../../README.md"
grep -q 'full disk or an I/O error at the start (exit 1), is started again' "$readme" ||
    fail "README does not say which exit statuses the unit restarts"

verify_out="$(systemd-analyze verify "$unit" 2>&1)" || fail "systemd-analyze verify: $verify_out"
[ -z "$verify_out" ] || fail "systemd-analyze verify complains: $verify_out"

score() {
    systemd-analyze security --offline=true --threshold=30 "$1" >"$work/security.out" 2>&1 ||
        { tail -n 25 "$work/security.out"; fail "security of $1 above 3.0"; }
    grep 'Overall exposure level' "$work/security.out"
}
score "$unit"
# With a broker: the drop-in of the unit's own comment, applied to a copy.
mkdir -p "$work/broker"
sed -e 's/^RestrictAddressFamilies=AF_UNIX$/RestrictAddressFamilies=AF_UNIX AF_INET AF_INET6/' \
    -e 's/^IPAddressDeny=any$/IPAddressDeny=any\nIPAddressAllow=localhost/' "$unit" \
    >"$work/broker/qvrhost.service"
grep -qx "RestrictAddressFamilies=AF_UNIX AF_INET AF_INET6" "$work/broker/qvrhost.service" ||
    fail "the broker variant was not made"
score "$work/broker/qvrhost.service"

# The sysusers entry makes the user, without a login.
mkdir -p "$work/root/etc"
systemd-sysusers --root="$work/root" "$prefix/lib/sysusers.d/qvr.conf" >/dev/null 2>&1 ||
    fail "systemd-sysusers refused the entry"
grep -q '^qvr:x:[0-9]*:[0-9]*:QVR telemetry acquisition host:/nonexistent:/usr/sbin/nologin$' \
    "$work/root/etc/passwd" || fail "no qvr user: $(cat "$work/root/etc/passwd")"

# The example configuration without its commands is the configuration where none was, and
# one in use is kept.
source_dir="$(dirname "$0")/../.."
awk -f "$source_dir/cmake/strip-commands.awk" "$source_dir/examples/qvrhost.toml" >"$work/expected.toml"
cmp -s "$prefix/etc/qvr/qvrhost.toml" "$work/expected.toml" ||
    fail "the installed configuration is not the example without its commands"
! grep -q '^\[\[command\]\]' "$prefix/etc/qvr/qvrhost.toml" ||
    fail "the installed configuration sends commands"
"$prefix/bin/qvrhost" --check --config "$prefix/etc/qvr/qvrhost.toml" >"$work/check.out" 2>&1 ||
    { cat "$work/check.out"; fail "the example configuration does not pass --check"; }
cmake --install "$build" --component SystemConfiguration --prefix "$work/again" >/dev/null
echo "# edited by the operator" >>"$work/again/etc/qvr/qvrhost.toml"
cmake --install "$build" --component SystemConfiguration --prefix "$work/again" >/dev/null
grep -q "edited by the operator" "$work/again/etc/qvr/qvrhost.toml" ||
    fail "a second install overwrote the configuration"
echo "unit, sysusers entry and configuration of $prefix are sound"
