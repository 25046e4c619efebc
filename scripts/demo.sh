#!/usr/bin/env bash
# Sets up a fresh Debian machine, builds everything and runs the demo.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup-debian.sh
cmake --preset default >/dev/null
cmake --build --preset default
exec build/default/bin/qvrhost --demo "$@"
