#!/usr/bin/env bash
# Makes the Debian packages of a build tree, as README says: cpack -G DEB, into WORK_DIR/cpack.
#
#   deb_build.sh BUILD_DIR WORK_DIR
set -euo pipefail
build="$1"
work="$2"
rm -rf "$work"
mkdir -p "$work"
(cd "$build" && cpack -G DEB -B "$work/cpack") >"$work/cpack.log" 2>&1 ||
    { cat "$work/cpack.log"; echo "FAILED: cpack -G DEB" >&2; exit 1; }
ls "$work/cpack"/*.deb
