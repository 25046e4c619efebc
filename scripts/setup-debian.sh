#!/usr/bin/env bash
# Installs the Debian packages the build, the demo and the tests need, where they are missing.
# Runs apt-get update once, and only when something has to be installed.
set -euo pipefail

packages=(
    cmake ninja-build g++ clang libclang-rt-14-dev clang-format binutils pkg-config
    # The brace check of the format stage (clang-tools: its --fix).
    clang-tidy clang-tools
    libgtest-dev libgmock-dev libbenchmark-dev libtomlplusplus-dev libboost-dev
    python3 socat libsqlite3-dev sqlite3 systemd dpkg-dev nlohmann-json3-dev
    # The broker bridge, and the broker, clients and certificates of its tests.
    libmosquitto-dev mosquitto mosquitto-clients openssl
    # The Windows build (cmake --preset windows) and its tests under Wine.
    g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 googletest wine64
    # scripts/setup-windows-deps.sh: SQLite's amalgamation (tclsh), OpenSSL's build (make, perl).
    make perl tcl
)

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
