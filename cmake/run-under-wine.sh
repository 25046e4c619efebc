#!/usr/bin/env bash
# Runs one Windows program under Wine in a Wine prefix of its own: made in a temporary
# directory, used by this program alone and removed when it ends. The exit status is the
# program's.
#
#   run-under-wine.sh PROGRAM.exe [ARGS...]
#
# Debian installs wine64 outside PATH; it is found through its package unless QVR_WINE names
# it. QVR_WINE_KEEP_PREFIX=1 keeps the prefix for a look afterwards. After QVR_WINE_TEST_TIMEOUT
# seconds (when set; shorter than ctest's TIMEOUT, which kills without a word) the program is
# stopped and the prefix removed all the same.
set -uo pipefail

find_wine_tool() {  # NAME: wine64 or wineserver64
    local found
    found=$(command -v "$1" 2>/dev/null) && { echo "$found"; return 0; }
    found=$(dpkg -L wine64 2>/dev/null | grep -m1 "/$1\$") && [ -x "$found" ] && { echo "$found"; return 0; }
    return 1
}

wine="${QVR_WINE:-$(find_wine_tool wine64)}" || { echo "run-under-wine: wine64 not found (install the wine64 package)" >&2; exit 127; }
wineserver="${QVR_WINESERVER:-$(find_wine_tool wineserver64 || find_wine_tool wineserver)}" || wineserver=""

prefix=$(mktemp -d "${TMPDIR:-/tmp}/qvr-wine-XXXXXX") || exit 125
export WINEPREFIX="$prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
# Wine keeps its server's socket directory under TMPDIR: inside the prefix, it goes with it.
mkdir -p "$prefix/tmp" && export TMPDIR="$prefix/tmp"

# Every process whose environment names the prefix: what Wine started by itself too
# (services.exe, winedevice.exe), and anything the wineserver did not end. The search itself
# runs without WINEPREFIX, so that it does not find itself.
kill_prefix_processes() {
    local pids attempt
    for attempt in $(seq 50); do
        pids=$(env -u WINEPREFIX grep -lzx "WINEPREFIX=$prefix" /proc/[0-9]*/environ 2>/dev/null)
        [ -n "$pids" ] || return 0
        pids=${pids//\/proc\//}
        kill -KILL ${pids//\/environ/} 2>/dev/null
        sleep 0.1
    done
}

cleanup() {
    [ -n "${watchdog:-}" ] && kill "$watchdog" 2>/dev/null
    [ -n "$wineserver" ] && "$wineserver" -k 2>/dev/null
    [ -n "$wineserver" ] && "$wineserver" -w 2>/dev/null
    kill_prefix_processes
    [ "${QVR_WINE_KEEP_PREFIX:-0}" = 1 ] || rm -rf "$prefix"
}
trap cleanup EXIT

# The prefix is set up first, so that its messages stay out of the program's output. On a
# busy machine wineboot can give up before the prefix is whole; a program started in such a
# prefix dies before printing anything, so the set-up is tried again until the registry is
# there.
for attempt in 1 2 3; do
    "$wine" wineboot --init >/dev/null 2>&1 && [ -s "$prefix/system.reg" ] && break
    echo "run-under-wine: setting up the Wine prefix failed (attempt $attempt)" >&2
    [ -n "$wineserver" ] && "$wineserver" -k 2>/dev/null
    [ -n "$wineserver" ] && "$wineserver" -w 2>/dev/null
done
# The program gets the stop signals sent to this script.
"$wine" "$@" &
child=$!
if [ "${QVR_WINE_TEST_TIMEOUT:-0}" -gt 0 ] 2>/dev/null; then
    ( sleep "$QVR_WINE_TEST_TIMEOUT"
      echo "run-under-wine: no end after $QVR_WINE_TEST_TIMEOUT s; stopping $1" >&2
      kill -KILL "$child" 2>/dev/null ) &
    watchdog=$!
fi
trap 'kill -INT $child 2>/dev/null' INT
trap 'kill -TERM $child 2>/dev/null' TERM
while :; do
    wait "$child"
    status=$?
    kill -0 "$child" 2>/dev/null || break
done
exit "$status"
