#!/usr/bin/env bash
# Sets up a fresh Debian machine, builds the programs and runs the demo.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup-debian.sh
cmake --preset default >/dev/null
# Only what the demo runs: qvrhost brings the plug-in and the simulator with it, not the
# test programs.
cmake --build --preset default --target qvrhost
exec build/default/bin/qvrhost --demo "$@"
