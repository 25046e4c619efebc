#!/usr/bin/env bash
# cpack -G DEB makes a package holding the programs, the plug-in, the unit, the sysusers
# entry, the example configuration and the documentation; unpacked into a scratch root
# (dpkg -x) its qvrhost runs the demo from there.
#
#   deb_package_test.sh BUILD_DIR WORK_DIR
set -euo pipefail
build="$1"
work="$2"
rm -rf "$work"
mkdir -p "$work"

fail() { echo "FAILED: $*" >&2; exit 1; }

(cd "$build" && cpack -G DEB -B "$work/cpack") >"$work/cpack.log" 2>&1 ||
    { cat "$work/cpack.log"; fail "cpack -G DEB"; }
deb="$(find "$work/cpack" -maxdepth 1 -name 'qvrhost_*.deb')"
[ -n "$deb" ] || fail "no package made"

dpkg-deb -c "$deb" | awk '{print $6}' | sed 's|^\./|/|' >"$work/contents"
for path in /usr/bin/qvrhost /usr/bin/qvr-rtu-sim /usr/bin/qvrctl /usr/lib/libQVRBASE.so.1 \
    /usr/lib/qvr/plugins/libQVRGPRS_SERIAL.so /usr/lib/systemd/system/qvrhost.service \
    /usr/lib/sysusers.d/qvr.conf /usr/share/qvr/examples/qvrhost.toml \
    /usr/share/doc/qvrhost/README.md /usr/lib/pkgconfig/QVRBASE.pc \
    /usr/lib/cmake/QVRBASE/QVRBASEConfig.cmake /usr/include/qvr/host/AcqThread.h; do
    grep -qx "$path" "$work/contents" || fail "the package lacks $path"
done
# dpkg must never own the configuration in use: the maintainer script puts it in place.
! grep -q '^/etc/' "$work/contents" || fail "the package holds files under /etc"
dpkg-deb -f "$deb" Depends | grep -q libtomlplusplus || fail "no dependency on toml++"
dpkg-deb -e "$deb" "$work/control"
grep -q "systemd-sysusers qvr.conf" "$work/control/postinst" || fail "postinst makes no user"
grep -q '\[ ! -e /etc/qvr/qvrhost.toml \]' "$work/control/postinst" ||
    fail "postinst does not keep an existing configuration"

root="$work/root"
dpkg -x "$deb" "$root"
grep -qx "ExecStart=/usr/bin/qvrhost --config /etc/qvr/qvrhost.toml --log-dir /var/log/qvr" \
    "$root/usr/lib/systemd/system/qvrhost.service" || fail "the packaged unit names other paths"
"$root/usr/bin/qvrhost" --version | grep -qx "qvrhost [0-9.]*" || fail "--version"
"$root/usr/bin/qvrhost" --check --config "$root/usr/share/qvr/examples/qvrhost.toml" \
    >"$work/check.out" 2>&1 || { cat "$work/check.out"; fail "--check from the scratch root"; }
grep -q "loaded plug-in $root/usr/bin/../lib/qvr/plugins/libQVRGPRS_SERIAL.so" "$work/check.out" ||
    { cat "$work/check.out"; fail "the plug-in did not come from the scratch root"; }
"$root/usr/bin/qvrhost" --demo >"$work/demo.out" 2>&1 ||
    { tail -n 40 "$work/demo.out"; fail "the demo from the scratch root"; }
# Its output is for a person: the timeline, the line when the 22 s wait begins, and no colour
# codes when it does not go to a terminal.
grep -q "^  command 5 (RTU 4, dial): .*the 22 s connection wait, frame" "$work/demo.out" ||
    { tail -n 40 "$work/demo.out"; fail "the demo's timeline"; }
grep -q "connection wait begins now" "$work/demo.out" || fail "no line when the 22 s wait begins"
! grep -q $'\x1b' "$work/demo.out" || fail "colour codes in output that is no terminal"
echo "package $(basename "$deb") unpacked into a scratch root ran the demo"
