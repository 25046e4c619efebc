#!/usr/bin/env bash
# lintian finds no error and no warning in any of the Debian packages (an override in a
# package says why it is there).
#
#   lintian_test.sh DEB_DIR
set -euo pipefail
debs=("$1"/*.deb)
[ -e "${debs[0]}" ] || { echo "FAILED: no packages in $1" >&2; exit 1; }
[ ${#debs[@]} -eq 4 ] || { echo "FAILED: ${#debs[@]} packages, not 4: ${debs[*]}" >&2; exit 1; }
# --fail-on error,warning: the status says whether any such tag was found.
out="$(lintian --fail-on error,warning --no-tag-display-limit "${debs[@]}" 2>&1)" || {
    echo "$out"
    echo "FAILED: lintian reports errors or warnings" >&2
    exit 1
}
if grep -E '^[EW]: ' <<<"$out"; then
    echo "FAILED: lintian reports errors or warnings" >&2
    exit 1
fi
echo "lintian: no error or warning in $(basename -a "${debs[@]}" | tr '\n' ' ')"
