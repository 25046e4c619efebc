#!/usr/bin/env bash
# Installs the Debian packages a profile needs, where they are missing. Runs apt-get update
# once, and only when something has to be installed.
#
#   scripts/setup-debian.sh          the full set: everything scripts/test.sh uses
#   scripts/setup-debian.sh demo     only what scripts/demo.sh builds and runs
#   scripts/setup-debian.sh --list [demo|full]   print the profile's packages, install nothing
set -euo pipefail

# The demo: a compiler, CMake and Ninja, and the libraries qvrhost links without its broker
# bridge.
demo_packages=(
    cmake ninja-build g++ pkg-config libtomlplusplus-dev nlohmann-json3-dev libsqlite3-dev
    libcpp-httplib-dev
)

# Everything else scripts/test.sh uses, stage by stage.
full_packages=(
    "${demo_packages[@]}"
    # The format stage: git lists the files, clang-format and the brace check (clang-tidy,
    # clang-tools: its --fix) read them.
    git clang-format clang-tidy clang-tools
    # The sanitizer and fuzz builds.
    clang libclang-rt-14-dev binutils
    libgtest-dev libgmock-dev libbenchmark-dev libboost-dev
    python3 socat sqlite3 systemd
    # The Debian packages: cpack -G DEB (dpkg-dev, file), the man pages (scdoc; groff renders
    # them as text for the Windows zip), lintian on the result, logrotate's own run on the
    # log files.
    dpkg-dev file scdoc groff-base lintian logrotate
    # scripts/check-fresh-debian.sh: a fresh Debian root to run both README commands in.
    debootstrap
    # The broker bridge, and the broker, clients and certificates of its tests.
    libmosquitto-dev mosquitto mosquitto-clients openssl
    # The MQTT client of the broker tests and of README's re-sending publisher.
    python3-paho-mqtt
    # The HTTP endpoint's tests: promtool checks /metrics; the status page runs in headless
    # Chromium driven by Selenium.
    prometheus chromium chromium-driver python3-selenium
    # The Windows build (cmake --preset windows) and its tests under Wine.
    g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 googletest wine64
    # scripts/setup-windows-deps.sh: SQLite's amalgamation (tclsh), OpenSSL's build (make, perl).
    make perl tcl
    # The Windows installer (cpack -G NSIS).
    nsis
)

list_only=0
if [ "${1:-}" = "--list" ]; then
    list_only=1
    shift
fi
profile="${1:-full}"
case "$profile" in
    demo) packages=("${demo_packages[@]}") ;;
    full) packages=("${full_packages[@]}") ;;
    *)
        echo "setup-debian.sh: unknown profile \"$profile\" (demo or full)" >&2
        exit 2
        ;;
esac

if [ "$list_only" = 1 ]; then
    printf '%s\n' "${packages[@]}"
    exit 0
fi

missing=()
for p in "${packages[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
        missing+=("$p")
    fi
done

if [ ${#missing[@]} -eq 0 ]; then
    exit 0
fi

echo "Installing: ${missing[*]}" >&2
sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then
    sudo_cmd=(sudo)
fi
"${sudo_cmd[@]}" apt-get update -qq
DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
