#!/usr/bin/env bash
# A plug-in of a third party builds against an installed QVRBASE, once with its CMake package
# and once with pkg-config, and the installed qvrhost loads both and runs their channel.
#
#   external_plugin_test.sh PREFIX SOURCE_DIR WORK_DIR
set -euo pipefail
prefix="$1"
source_dir="$2"
work="$3"
rm -rf "$work"
mkdir -p "$work"

fail() { echo "FAILED: $*" >&2; exit 1; }

# 1. CMake: find_package(QVRBASE CONFIG), QVRBASE::QVRBASE.
cmake -S "$source_dir" -B "$work/build" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" \
    -DCMAKE_BUILD_TYPE=Release >"$work/configure.log" 2>&1 || { cat "$work/configure.log"; fail "configure"; }
cmake --build "$work/build" >"$work/build.log" 2>&1 || { cat "$work/build.log"; fail "build"; }
mkdir -p "$work/plugins-cmake"
cp "$work/build/libQVRECHO_TEST.so" "$work/plugins-cmake/"
readelf -d "$work/build/libQVRECHO_TEST.so" | grep -q 'NEEDED.*\[libQVRBASE\.so\.1\]' ||
    fail "the plug-in does not name the versioned library libQVRBASE.so.1"

# 2. pkg-config.
mkdir -p "$work/plugins-pc"
pc_dirs="$(find "$prefix" -name QVRBASE.pc -printf '%h:')"
flags="$(PKG_CONFIG_PATH="$pc_dirs" pkg-config --cflags --libs QVRBASE)" || fail "pkg-config QVRBASE"
# shellcheck disable=SC2086
c++ -std=c++17 -shared -fPIC -fvisibility=hidden -Wall -Wextra -Werror \
    "$source_dir/EchoAcq.cpp" $flags -o "$work/plugins-pc/libQVRECHO_TEST.so" ||
    fail "build with pkg-config flags ($flags)"

cat >"$work/echo.toml" <<TOML
[[port]]
number = 1
device = "$work/no-such-device"

[[channel]]
name = "echo"
type = "ECHO_TEST"
port = 1
protocols = []
TOML

for plugins in "$work/plugins-cmake" "$work/plugins-pc"; do
    "$prefix/bin/qvrhost" --check --config "$work/echo.toml" --plugins "$plugins" \
        >"$work/check.out" 2>&1 || { cat "$work/check.out"; fail "--check with $plugins"; }
    grep -q "loaded plug-in $plugins/libQVRECHO_TEST.so" "$work/check.out" || fail "not loaded"
    "$prefix/bin/qvrhost" --config "$work/echo.toml" --plugins "$plugins" --duration 0.5 \
        >"$work/run.out" 2>"$work/run.err" || { cat "$work/run.out" "$work/run.err"; fail "run"; }
    grep -q "echo: echo channel built outside the tree is running" "$work/run.out" ||
        { cat "$work/run.out" "$work/run.err"; fail "the channel did not run ($plugins)"; }
done
echo "external plug-in built with CMake and pkg-config, loaded and run by $prefix/bin/qvrhost"
