#!/usr/bin/env bash
# Checks that the two commands README gives a new user pass on a fresh Debian 12 machine:
# makes a minimal root with debootstrap (variant minbase, the smallest Debian installs),
# clones this tree's committed state into it, and runs scripts/demo.sh and then
# scripts/test.sh inside it as root, each with a fresh clone, so that the demo's set-up
# alone must be enough for the demo.
#
#   scripts/check-fresh-debian.sh ROOT_DIR             both commands (slow: about 15 min)
#   scripts/check-fresh-debian.sh --missing ROOT_DIR   only list which packages of the full
#                                                       set-up a fresh root lacks
#
# QVR_JOBS and QVR_FUZZ_SECONDS, when set, are passed on to scripts/test.sh. Needs root and
# debootstrap. The Debian mirror is the one this machine's apt uses. ROOT_DIR
# is made if missing and reused when it already holds a root (its packages then are no
# longer those of a fresh machine: remove it for a true check).
set -euo pipefail

missing_only=0
if [ "${1:-}" = "--missing" ]; then
    missing_only=1
    shift
fi
if [ $# -ne 1 ]; then
    echo "usage: $0 [--missing] ROOT_DIR" >&2
    exit 2
fi
root="$(realpath -m "$1")"
tree="$(cd "$(dirname "$0")/.." && pwd)"
suite="bookworm"

[ "$(id -u)" -eq 0 ] || { echo "check-fresh-debian.sh: needs root" >&2; exit 2; }
command -v debootstrap >/dev/null || { echo "check-fresh-debian.sh: needs debootstrap" >&2; exit 2; }

# The mirror of this machine's Debian entry for the suite (deb822 or one-line sources).
mirror_of_this_machine() {
    local f
    for f in /etc/apt/sources.list.d/*.sources; do
        [ -f "$f" ] || continue
        awk -v suite="$suite" '
            /^URIs:/ { uri = $2 }
            /^Suites:/ { for (i = 2; i <= NF; i++) if ($i == suite && uri != "") { print uri; exit } }
            /^$/ { uri = "" }' "$f"
    done
    cat /etc/apt/sources.list /etc/apt/sources.list.d/*.list 2>/dev/null | awk -v suite="$suite" '$1 == "deb" && $3 == suite { print $2 }' || true
}
mirror="$(mirror_of_this_machine | head -n 1 || true)"
[ -n "$mirror" ] || { echo "check-fresh-debian.sh: no apt source for $suite here" >&2; exit 2; }

if [ ! -x "$root/usr/bin/apt-get" ]; then
    echo "== debootstrap --variant=minbase $suite into $root"
    debootstrap --variant=minbase "$suite" "$root" "$mirror" >"$root.debootstrap.log" 2>&1 ||
        { tail -n 20 "$root.debootstrap.log"; exit 1; }
fi

if [ "$missing_only" = 1 ]; then
    echo "== packages of the full set-up that a fresh $suite minbase root lacks"
    "$tree/scripts/setup-debian.sh" --list full | while read -r p; do
        chroot "$root" dpkg-query -W -f='${Status}' "$p" 2>/dev/null |
            grep -q "install ok installed" || echo "$p"
    done
    exit 0
fi

# What the tests need of the system: processes, pseudo-terminals, shared memory, names.
mounted=()
unmount_all() {
    local i
    for ((i = ${#mounted[@]} - 1; i >= 0; i--)); do
        umount -l "${mounted[$i]}" 2>/dev/null || true
    done
}
trap unmount_all EXIT
mount_in() {
    mkdir -p "$root$2"
    mount "${@:3}" "$1" "$root$2"
    mounted+=("$root$2")
}
mount_in proc /proc -t proc
mount_in sysfs /sys -t sysfs
mount_in /dev /dev --bind
mount_in devpts /dev/pts -t devpts -o newinstance,ptmxmode=0666
mount_in tmpfs /dev/shm -t tmpfs
cp /etc/resolv.conf "$root/etc/resolv.conf"

# git is not in a fresh root: the host clones the tree, and the clone goes in.
run_in_fresh_clone() {
    local name="$1" command="$2"
    rm -rf "${root:?}/root/$name"
    git clone -q "$tree" "$root/root/$name"
    echo "== $command (in /root/$name)"
    local start=$SECONDS
    chroot "$root" /usr/bin/env -i HOME=/root PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 \
        ${QVR_JOBS:+QVR_JOBS="$QVR_JOBS"} ${QVR_FUZZ_SECONDS:+QVR_FUZZ_SECONDS="$QVR_FUZZ_SECONDS"} \
        bash -c "cd /root/$name && $command"
    echo "== $command passed in $((SECONDS - start)) s"
}
run_in_fresh_clone demo scripts/demo.sh
run_in_fresh_clone test scripts/test.sh
