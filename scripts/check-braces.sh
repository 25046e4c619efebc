#!/usr/bin/env bash
# The tree's one brace style: every if, else, for, while and do body in braces. Checked by
# clang-tidy with the checks of the root .clang-tidy (that one check only) over every C++
# source file git knows and the project headers they include. Needs a configured tree for the
# compile commands, not a build.
#
#   scripts/check-braces.sh          check; lists each body without braces and fails
#   scripts/check-braces.sh --fix    put the braces in, formatted by the root .clang-format
# QVR_JOBS: parallel clang-tidy runs (default: all cores).
set -euo pipefail
cd "$(dirname "$0")/.."
root="$PWD"
jobs="${QVR_JOBS:-$(nproc)}"
fix=0
[ "${1:-}" = "--fix" ] && fix=1

# The compile commands of every target the tree has (unit tests, fuzz targets, benchmarks),
# and of the Windows build for the files only it compiles. Configured only; nothing is built.
build="$root/build/braces"
windows_build="$root/build/braces-windows"
cmake -S . -B "$build" -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DQVR_BUILD_FUZZ=ON -DQVR_BUILD_BENCH=ON -DCMAKE_EXPORT_COMPILE_COMMANDS=ON >/dev/null
# The Windows build is configured against the libraries of scripts/setup-windows-deps.sh
# (their headers): on a fresh machine they are built here first, later runs find them cached.
QVR_JOBS="$jobs" scripts/setup-windows-deps.sh >/dev/null
cmake -S . -B "$windows_build" -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake \
    -DCMAKE_EXPORT_COMPILE_COMMANDS=ON >/dev/null
# clang finds the Windows headers of the cross compiler, not its C++ library: name those.
windows_cxx="$(grep -m1 -o '"command": "[^ ]*' "$windows_build/compile_commands.json" |
    sed 's/^"command": "//')"
windows_includes="$(echo | "$windows_cxx" -xc++ -E -v - 2>&1 |
    sed -n '/search starts here:/,/End of search list/p' | sed -n 's|^ \(/.*/c++.*\)$|\1|p')"

# The files only the Windows build compiles; the others are read for this system.
files_of() { grep -o '"file": "[^"]*"' "$1/compile_commands.json" | sed 's/^"file": "//; s/"$//' | sort -u; }
windows_only="$(comm -13 <(files_of "$build") <(files_of "$windows_build") | tr '\n' ' ')"

fixes=""
if [ "$fix" = 1 ]; then
    fixes="$(mktemp -d)"
    trap 'rm -rf "$fixes"' EXIT
fi
export root build windows_build windows_includes windows_only fixes

# One file, with the project's headers it includes. Only this check speaks: the compiler's own
# warnings are the builds' business. A file that only the Windows build compiles is read for
# the Windows target; one without a compile command of its own (one built by a project of its
# own) gets one from its neighbours, and the tree's root to include from.
tidy_one() {
    local file="$1"
    local args=(--quiet --header-filter="^$root/[^/]+/" --extra-arg=-Wno-everything)
    args+=(--extra-arg=-I"$root")
    case " $windows_only " in
        *" $root/$file "*)
            args+=(-p "$windows_build" --extra-arg=--target=x86_64-w64-mingw32)
            for dir in $windows_includes; do
                args+=(--extra-arg=-isystem"$dir")
            done
            ;;
        *) args+=(-p "$build") ;;
    esac
    if [ -n "$fixes" ]; then
        args+=(--export-fixes="$fixes/$(printf '%s' "$file" | tr '/' '_').yaml")
    fi
    # clang-tidy tells how many warnings it generated even with --quiet; keep only findings.
    clang-tidy "${args[@]}" "$file" 2> >(grep -v ' warnings\? generated\.$' >&2)
}
export -f tidy_one

status=0
git ls-files '*.cpp' | xargs -r -P "$jobs" -I{} bash -c 'tidy_one "$1"' _ {} || status=$?

if [ "$fix" = 1 ]; then
    clang-apply-replacements -format -style=file "$fixes"
    exit 0
fi
if [ "$status" != 0 ]; then
    echo "check-braces: bodies without braces (scripts/check-braces.sh --fix puts them in)" >&2
fi
exit "$status"
