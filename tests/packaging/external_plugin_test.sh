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

# Both directories, in turn: the channel type stays the first directory's plug-in's, and the
# second's is named; an unknown type names the directories searched and the types found.
"$prefix/bin/qvrhost" --check --config "$work/echo.toml" --plugins "$work/plugins-cmake" \
    --plugins "$work/plugins-pc" >"$work/check-both.out" 2>&1 ||
    { cat "$work/check-both.out"; fail "--check with both directories"; }
for plugins in "$work/plugins-cmake" "$work/plugins-pc"; do
    grep -q "loaded plug-in $plugins/libQVRECHO_TEST.so" "$work/check-both.out" ||
        { cat "$work/check-both.out"; fail "$plugins was not searched"; }
done
grep -q "channel type \"ECHO_TEST\" of a plug-in in $work/plugins-pc is not used: one in $work/plugins-cmake registered it first" \
    "$work/check-both.out" || { cat "$work/check-both.out"; fail "the duplicate type is not named"; }
sed 's/"ECHO_TEST"/"ECHO_TSET"/' "$work/echo.toml" >"$work/typo.toml"
! "$prefix/bin/qvrhost" --check --config "$work/typo.toml" --plugins "$work/plugins-cmake" \
    --plugins "$work/plugins-pc" >"$work/check-typo.out" 2>&1 || fail "an unknown type passed --check"
grep -q "unknown channel type \"ECHO_TSET\" (searched $work/plugins-cmake, $work/plugins-pc; known types: ECHO_TEST)" \
    "$work/check-typo.out" || { cat "$work/check-typo.out"; fail "the unknown type's message"; }
echo "external plug-in built with CMake and pkg-config, loaded and run by $prefix/bin/qvrhost"
