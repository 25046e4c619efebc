#!/usr/bin/env bash
# cpack -G DEB makes four packages: qvrhost (the programs, the plug-in, the unit, the sysusers
# entry, the log rotation, the configuration as a conffile, the manual pages and the
# documentation), libqvrbase1 (the library, with its shlibs and ldconfig trigger),
# libqvrbase-dev (headers, CMake package, pkg-config file) and qvrhost-dbg (the debug
# information the others are stripped of). qvrhost and libqvrbase1 unpacked into a scratch
# root (dpkg -x) run the demo from there.
#
#   deb_package_test.sh DEB_DIR WORK_DIR
set -euo pipefail
debs="$1"
work="$2"
rm -rf "$work"
mkdir -p "$work"

fail() { echo "FAILED: $*" >&2; exit 1; }
deb_of() {
    local deb
    deb="$(find "$debs" -maxdepth 1 -name "$1_*.deb")"
    [ -n "$deb" ] || fail "no package $1 in $debs"
    echo "$deb"
}
host_deb="$(deb_of qvrhost)"
lib_deb="$(deb_of libqvrbase1)"
dev_deb="$(deb_of libqvrbase-dev)"
dbg_deb="$(deb_of qvrhost-dbg)"
multiarch="$(dpkg-architecture -qDEB_HOST_MULTIARCH)"

# Each path in the package named, and none of another package's.
holds() {
    local deb="$1"
    shift
    dpkg-deb -c "$deb" | awk '{print $6}' | sed 's|^\./|/|' >"$work/contents"
    for path in "$@"; do
        grep -qx -- "$path" "$work/contents" || fail "$(basename "$deb") lacks $path"
    done
}
holds "$host_deb" /usr/bin/qvrhost /usr/bin/qvr-rtu-sim /usr/bin/qvrctl \
    /usr/lib/qvr/plugins/libQVRGPRS_SERIAL.so /usr/lib/systemd/system/qvrhost.service \
    /usr/lib/sysusers.d/qvr.conf /usr/share/qvr/examples/qvrhost.toml \
    /usr/share/doc/qvrhost/README.md /usr/share/doc/qvrhost/copyright \
    /usr/share/doc/qvrhost/changelog.gz /etc/qvr/qvrhost.toml /etc/logrotate.d/qvrhost \
    /usr/share/man/man8/qvrhost.8.gz /usr/share/man/man1/qvrctl.1.gz \
    /usr/share/man/man1/qvr-rtu-sim.1.gz /usr/share/man/man5/qvrhost.toml.5.gz
! grep -q 'libQVRBASE\|^/usr/include\|\.pc$' "$work/contents" ||
    fail "qvrhost holds files of the library packages"
holds "$lib_deb" "/usr/lib/$multiarch/libQVRBASE.so.1" /usr/share/doc/libqvrbase1/copyright
! grep -q '^/usr/include\|libQVRBASE\.so$' "$work/contents" ||
    fail "libqvrbase1 holds development files"
holds "$dev_deb" "/usr/lib/$multiarch/libQVRBASE.so" /usr/include/qvr/host/AcqThread.h \
    "/usr/lib/$multiarch/pkgconfig/QVRBASE.pc" "/usr/lib/$multiarch/cmake/QVRBASE/QVRBASEConfig.cmake"
holds "$dbg_deb"
grep -q '^/usr/lib/debug/\.build-id/[0-9a-f][0-9a-f]/[0-9a-f]*\.debug$' "$work/contents" ||
    fail "qvrhost-dbg holds no debug files"

# Dependencies: the programs on the library of the same version and on what they link; the
# library's shlibs tell packages built against it what to depend on.
dpkg-deb -f "$host_deb" Depends | grep -q "libqvrbase1 (= " || fail "qvrhost does not depend on libqvrbase1"
dpkg-deb -f "$host_deb" Depends | grep -q libtomlplusplus || fail "no dependency on toml++"
dpkg-deb -f "$dev_deb" Depends | grep -q "libqvrbase1 (= " || fail "libqvrbase-dev does not depend on libqvrbase1"
dpkg-deb -e "$lib_deb" "$work/lib-control"
grep -qx "libQVRBASE 1 libqvrbase1 (>= [0-9.]*)" "$work/lib-control/shlibs" || fail "no shlibs"
grep -qx "activate-noawait ldconfig" "$work/lib-control/triggers" || fail "no ldconfig trigger"

# The maintainer scripts: the configuration and the log rotation are conffiles; the unit is
# enabled, started on a first installation and restarted on an upgrade, stopped on removal.
dpkg-deb -e "$host_deb" "$work/control"
for conffile in /etc/qvr/qvrhost.toml /etc/logrotate.d/qvrhost; do
    grep -qx "$conffile" "$work/control/conffiles" || fail "$conffile is no conffile"
done
grep -q "systemd-sysusers .*qvr.conf" "$work/control/postinst" || fail "postinst makes no user"
grep -q "deb-systemd-helper enable 'qvrhost.service'" "$work/control/postinst" || fail "postinst does not enable the unit"
grep -q 'action=restart' "$work/control/postinst" || fail "postinst does not restart on upgrade"
grep -q "deb-systemd-invoke \"\$action\" 'qvrhost.service'" "$work/control/postinst" || fail "postinst starts nothing"
grep -q "deb-systemd-invoke stop 'qvrhost.service'" "$work/control/prerm" || fail "prerm does not stop the unit"
grep -q "deb-systemd-helper purge 'qvrhost.service'" "$work/control/postrm" || fail "postrm forgets the unit on purge"
for script in postinst prerm postrm; do
    sh -n "$work/control/$script" || fail "$script is no valid shell script"
done

# The binaries are stripped, and bound at load time.
root="$work/root"
dpkg -x "$host_deb" "$root"
dpkg -x "$lib_deb" "$root"
for binary in usr/bin/qvrhost usr/bin/qvrctl usr/bin/qvr-rtu-sim "usr/lib/$multiarch/libQVRBASE.so.1"; do
    file -L "$root/$binary" | grep -q ', stripped' || fail "$binary is not stripped"
    readelf -d "$root/$binary" | grep -q 'BIND_NOW\|FLAGS.*NOW' || fail "$binary is not bound at load time"
done

# The configuration the package installs sends nothing when the service starts, and passes.
! grep -q '^\[\[command\]\]' "$root/etc/qvr/qvrhost.toml" || fail "the packaged configuration sends commands"
grep -q '^\[\[command\]\]' "$root/usr/share/qvr/examples/qvrhost.toml" || fail "the example lost its commands"
"$root/usr/bin/qvrhost" --check --config "$root/etc/qvr/qvrhost.toml" >"$work/check-etc.out" 2>&1 ||
    { cat "$work/check-etc.out"; fail "--check of the packaged configuration"; }
grep -q "check passed: .*, 0 command(s)" "$work/check-etc.out" || { cat "$work/check-etc.out"; fail "commands in the packaged configuration"; }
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
echo "packages $(basename "$host_deb") and $(basename "$lib_deb") unpacked into a scratch root ran the demo"
