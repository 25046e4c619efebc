#!/usr/bin/env bash
# Sets up a fresh Debian machine with only what the demo needs, builds the programs and runs
# the demo. The demo's build (build/demo) has no tests and no broker bridge, so neither
# GoogleTest nor libmosquitto is needed for it.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup-debian.sh demo
cmake --preset demo >/dev/null
# Only what the demo runs: qvrhost brings the plug-in and the simulator with it.
cmake --build --preset demo --target qvrhost
exec build/demo/bin/qvrhost --demo "$@"
