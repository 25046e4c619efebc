#!/usr/bin/env bash
# Builds the libraries of the Windows build from Debian's own source packages, with the
# mingw-w64 toolchain of the `windows` preset: SQLite (one DLL), OpenSSL's libssl and libcrypto,
# libmosquitto's client library with TLS on that OpenSSL and threads on winpthread, and
# cpp-httplib's header-only httplib.h (the HTTP endpoint; nothing of it is compiled here).
#
#   scripts/setup-windows-deps.sh                    build, or find, the libraries
#   scripts/setup-windows-deps.sh --print-sources    only show the deb-src entries it would use
#
# The result goes to a cache outside the clone, one directory per set of versions:
#   ${QVR_WINDOWS_DEPS_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/qvr-windows-deps}/<versions>/
# with bin/ (the DLLs), lib/ (their import libraries), include/, versions.txt and
# versions.cmake; `current` beside it names the set built or found last, and is where the
# windows preset looks (cmake/WindowsDeps.cmake; -DQVR_WINDOWS_DEPS=DIR names another).
# A set that is there already is used as it is; a build that fails leaves nothing that looks
# like one (it is made in a temporary directory and renamed when whole).
#
# The sources come through apt-get source. Their deb-src entries are derived from the
# machine's own apt sources (the same URIs, suites and components) into a private apt
# directory inside the cache: the machine's apt configuration and lists stay as they are.
#
# QVR_JOBS sets the build's parallel jobs (default: every core).
set -euo pipefail

script_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
repo_dir=$(dirname "$script_dir")
toolchain="$repo_dir/cmake/mingw-w64-x86_64.cmake"
triplet=x86_64-w64-mingw32
cc=$triplet-gcc-posix
jobs=${QVR_JOBS:-$(nproc)}
cache_root=${QVR_WINDOWS_DEPS_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/qvr-windows-deps}
packages=(sqlite3 openssl mosquitto cpp-httplib)

print_sources=0
case "${1:-}" in
    "") ;;
    --print-sources) print_sources=1 ;;
    *) echo "usage: $0 [--print-sources]" >&2; exit 2 ;;
esac

started=$SECONDS
say() { echo "setup-windows-deps: $*"; }
die() { echo "setup-windows-deps: $*" >&2; exit 1; }

for tool in "$cc" $triplet-ar $triplet-ranlib $triplet-windres $triplet-objdump cmake ninja \
    make perl tclsh gcc apt-get apt-cache apt-config /usr/lib/apt/apt-helper dpkg-source flock; do
    command -v "$tool" >/dev/null || die "$tool not found: run scripts/setup-debian.sh first"
done

mkdir -p "$cache_root"
# One build at a time per cache: a second run waits for the first and then finds its result.
exec 9>"$cache_root/.lock"
if ! flock -n 9; then
    say "another run is building in $cache_root; waiting for it"
    flock 9
fi
# Left by a run that was killed: never complete, never used.
rm -rf "$cache_root"/.build-*

# --- apt, with deb-src entries of its own -------------------------------------------------
apt_dir="$cache_root/apt"
mkdir -p "$apt_dir/sources.list.d" "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial"
apt_opts=(
    -o "Dir::Etc::SourceList=$apt_dir/sources.list"
    -o "Dir::Etc::SourceParts=$apt_dir/sources.list.d"
    -o "Dir::State::Lists=$apt_dir/lists"
    -o "Dir::Cache=$apt_dir/cache"
)
# As root apt downloads as the user _apt, who may not enter the cache (under /root); the
# private directories are root's own, so root downloads them itself, as apt would after its
# warning.
if [ "$(id -u)" -eq 0 ]; then
    apt_opts+=(-o APT::Sandbox::User=root)
fi

# The machine's own source lists, where apt itself reads them.
eval "$(apt-config shell system_list Dir::Etc::SourceList/f system_parts Dir::Etc::SourceParts/d)"
system_list=${system_list:-/etc/apt/sources.list}
system_parts=${system_parts:-/etc/apt/sources.list.d/}

# One-line form: every "deb" line becomes the same "deb-src" line; "deb-src" lines stay.
one_line_to_src() {
    sed -n -E 's/^[[:space:]]*deb(-src)?([[:space:]]+)/deb-src\2/p' "$1"
}
# deb822 form: every stanza whose Types has "deb" or "deb-src" becomes the same stanza of
# Types: deb-src; disabled stanzas stay out.
deb822_to_src() {
    awk 'BEGIN { RS = "" }
    {
        n = split($0, lines, "\n"); out = ""; wanted = 0; enabled = 1
        for (i = 1; i <= n; i++) {
            line = lines[i]
            if (line ~ /^#/) { continue }
            if (tolower(line) ~ /^types:/) {
                if (line ~ /[[:space:]:]deb(-src)?([[:space:]]|$)/) { wanted = 1 }
                line = "Types: deb-src"
            } else if (tolower(line) ~ /^enabled:[[:space:]]*no/) {
                enabled = 0
            }
            out = out line "\n"
        }
        if (wanted && enabled) { printf "%s\n", out }
    }' "$1"
}

{
    [ -f "$system_list" ] && one_line_to_src "$system_list"
    for f in "$system_parts"*.list; do
        [ -f "$f" ] && one_line_to_src "$f"
    done
    true
} | sort -u >"$apt_dir/sources.list"
rm -f "$apt_dir/sources.list.d/"*.sources
for f in "$system_parts"*.sources; do
    [ -f "$f" ] || continue
    deb822_to_src "$f" >"$apt_dir/sources.list.d/$(basename "$f")"
done
if [ "$print_sources" = 1 ]; then
    cat "$apt_dir/sources.list" "$apt_dir/sources.list.d/"*.sources 2>/dev/null || true
    exit 0
fi

# Every version of a source package in the lists, newest first.
versions_of() {
    local sorted=() v i
    while read -r v; do
        i=${#sorted[@]}
        sorted+=("$v")
        while [ "$i" -gt 0 ] && dpkg --compare-versions "${sorted[i - 1]}" lt "$v"; do
            sorted[i]=${sorted[i - 1]}
            sorted[i - 1]=$v
            i=$((i - 1))
        done
    done < <(apt-cache "${apt_opts[@]}" showsrc --only-source "$1" 2>/dev/null |
        sed -n 's/^Version: //p' | sort -u)
    [ ${#sorted[@]} -eq 0 ] || printf '%s\n' "${sorted[@]}"
}

# What the built libraries depend on besides the sources: the compiler, the mingw-w64 runtime
# and this script's recipe. A change of any of them makes a new set.
toolchain_id=$("$cc" -dumpfullversion)-$(dpkg-query -W -f='${Version}' mingw-w64-x86-64-dev 2>/dev/null || echo unknown)
recipe_id=$({ echo "$toolchain_id"; cat "${BASH_SOURCE[0]}"; } | sha256sum | cut -c1-10)
key_of() {  # SQLITE OPENSSL MOSQUITTO CPP-HTTPLIB versions
    echo "sqlite3-$1.openssl-$2.mosquitto-$3.cpp-httplib-$4.$recipe_id"
}
is_complete() { [ -f "$cache_root/$1/versions.cmake" ]; }
use_set() {  # KEY: point `current` at it and tell what it holds
    ln -sfn "$1" "$cache_root/.current.new"
    mv -T "$cache_root/.current.new" "$cache_root/current"
    while read -r line; do
        say "  $line"
    done <"$cache_root/$1/versions.txt"
    say "libraries in $cache_root/current ($(( SECONDS - started )) s)"
}

say "reading the source lists (deb-src of this machine's apt sources)"
if ! apt-get "${apt_opts[@]}" update -qq >"$apt_dir/update.log" 2>&1; then
    say "warning: apt-get update reported errors (see $apt_dir/update.log)"
fi
declare -A candidates
for p in "${packages[@]}"; do
    candidates[$p]=$(versions_of "$p")
done
missing=()
for p in "${packages[@]}"; do
    [ -n "${candidates[$p]}" ] || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
    # Offline, or no sources: a set built before still serves.
    if [ -L "$cache_root/current" ] && is_complete "$(readlink "$cache_root/current")"; then
        say "warning: no source versions of ${missing[*]} (offline?); using the set built before"
        use_set "$(readlink "$cache_root/current")"
        exit 0
    fi
    cat "$apt_dir/update.log" >&2
    die "no source package of ${missing[*]} in the deb-src entries made from $system_list and $system_parts"
fi

# The newest version of each whose .dsc can be fetched (a mirror may list a version it does
# not hold yet): found with the small .dsc alone, so that a set already built is known as such
# without fetching its sources.
probe_dir="$apt_dir/probe"
can_fetch() {  # PACKAGE VERSION
    local line uri name hash
    rm -rf "$probe_dir" && mkdir -p "$probe_dir"
    line=$(apt-get "${apt_opts[@]}" source --print-uris -qq "$1=$2" 2>/dev/null |
        grep -m1 "\.dsc' ") || return 1
    read -r uri name _ hash <<<"$line"
    /usr/lib/apt/apt-helper "${apt_opts[@]}" download-file "${uri//\'/}" "$probe_dir/$name" \
        "$hash" >/dev/null 2>&1
}
declare -A newest
for p in "${packages[@]}"; do
    for v in ${candidates[$p]}; do
        if can_fetch "$p" "$v"; then
            newest[$p]=$v
            break
        fi
        say "warning: the source package $p $v is listed but cannot be fetched; trying an older version"
        candidates[$p]=$(sed 1d <<<"${candidates[$p]}")
    done
    if [ -z "${newest[$p]:-}" ]; then
        if [ -L "$cache_root/current" ] && is_complete "$(readlink "$cache_root/current")"; then
            say "warning: no version of $p can be fetched (offline?); using the set built before"
            use_set "$(readlink "$cache_root/current")"
            exit 0
        fi
        die "no version of the source package $p can be fetched"
    fi
done
rm -rf "$probe_dir"
key=$(key_of "${newest[sqlite3]}" "${newest[openssl]}" "${newest[mosquitto]}" "${newest[cpp-httplib]}")
if is_complete "$key"; then
    say "already built: $key"
    use_set "$key"
    exit 0
fi

# --- sources ---------------------------------------------------------------------------------
work=$(mktemp -d "$cache_root/.build-XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/src"
declare -A version srcdir
for p in "${packages[@]}"; do
    for v in ${candidates[$p]}; do
        mkdir -p "$work/src/$p"
        say "fetching the source package $p $v"
        if (cd "$work/src/$p" &&
            apt-get "${apt_opts[@]}" source -qq "$p=$v" >"$work/src/$p.log" 2>&1); then
            version[$p]=$v
            break
        fi
        # The .dsc came, another file of the package did not: the next older one is taken.
        reason=$({ grep -m1 '^E:' "$work/src/$p.log" || tail -n1 "$work/src/$p.log"; } |
            sed -E 's/^E: Failed to fetch [^ ]+ +//')
        say "warning: $p $v could not be fetched ($reason); trying an older version"
        rm -rf "$work/src/$p"
    done
    [ -n "${version[$p]:-}" ] || die "no version of the source package $p could be fetched"
    srcdir[$p]=$(find "$work/src/$p" -mindepth 1 -maxdepth 1 -type d | head -n1)
    [ -d "${srcdir[$p]}" ] || die "apt-get source $p unpacked nothing"
done

key=$(key_of "${version[sqlite3]}" "${version[openssl]}" "${version[mosquitto]}" "${version[cpp-httplib]}")
if is_complete "$key"; then
    say "already built: $key"
    use_set "$key"
    exit 0
fi

prefix="$work/prefix"
mkdir -p "$prefix/bin" "$prefix/lib" "$prefix/include"

# Runs a long step with its output in a log, and says every 30 s that it is still at it.
# On failure the end of the log is shown.
step() {  # NAME LOG COMMAND...
    local name=$1 log=$2 t0=$SECONDS pid status
    shift 2
    say "$name"
    "$@" >"$log" 2>&1 &
    pid=$!
    while kill -0 "$pid" 2>/dev/null; do
        for _ in $(seq 30); do
            sleep 1
            kill -0 "$pid" 2>/dev/null || break
        done
        kill -0 "$pid" 2>/dev/null && say "  ... $name: $(( SECONDS - t0 )) s"
    done
    status=0
    wait "$pid" || status=$?
    if [ "$status" -ne 0 ]; then
        tail -n 40 "$log" >&2
        # The build directory goes; its log stays for a look.
        cp "$log" "$cache_root/last-failure.log"
        die "$name failed (exit $status); the whole log is in $cache_root/last-failure.log"
    fi
    say "  done: $name ($(( SECONDS - t0 )) s)"
}

# --- SQLite ----------------------------------------------------------------------------------
# The source package holds SQLite's source tree; its amalgamation (sqlite3.c) is generated by
# a native configure with tclsh, then compiled once for Windows with the options Debian's own
# libsqlite3 is built with.
sqlite_flags=(
    -O2 -fno-strict-aliasing
    -DSQLITE_SECURE_DELETE -DSQLITE_ENABLE_COLUMN_METADATA
    -DSQLITE_ENABLE_FTS3 -DSQLITE_ENABLE_FTS3_PARENTHESIS
    -DSQLITE_ENABLE_RTREE=1 -DSQLITE_SOUNDEX=1
    -DSQLITE_ENABLE_UNLOCK_NOTIFY
    -DSQLITE_OMIT_LOOKASIDE=1 -DSQLITE_ENABLE_DBSTAT_VTAB
    -DSQLITE_ALLOW_ROWID_IN_VIEW
    -DSQLITE_ENABLE_UPDATE_DELETE_LIMIT=1
    -DSQLITE_ENABLE_LOAD_EXTENSION
    -DSQLITE_ENABLE_JSON1
    -DSQLITE_LIKE_DOESNT_MATCH_BLOBS
    -DSQLITE_THREADSAFE=1
    -DSQLITE_ENABLE_FTS3_TOKENIZER=1
    -DSQLITE_USE_URI=1
    -DSQLITE_MAX_SCHEMA_RETRY=25
    -DSQLITE_ENABLE_PREUPDATE_HOOK
    -DSQLITE_ENABLE_SESSION
    -DSQLITE_ENABLE_STMTVTAB
    -DSQLITE_MAX_VARIABLE_NUMBER=250000
)
build_sqlite() {
    local b="$work/build-sqlite3"
    mkdir -p "$b"
    (cd "$b" && "${srcdir[sqlite3]}/configure" --disable-tcl && make -j "$jobs" sqlite3.c sqlite3.h)
    "$cc" "${sqlite_flags[@]}" "-DSQLITE_API=__declspec(dllexport)" -shared \
        -o "$prefix/bin/libsqlite3-0.dll" "$b/sqlite3.c" \
        "-Wl,--out-implib,$prefix/lib/libsqlite3.dll.a"
    cp "$b/sqlite3.h" "${srcdir[sqlite3]}/src/sqlite3ext.h" "$prefix/include/"
}

# --- OpenSSL ---------------------------------------------------------------------------------
# libssl and libcrypto only: no programs, tests or documentation. The directories compiled
# into the DLLs (its configuration, engines and providers) are OpenSSL's own defaults for
# Windows, folders only an administrator may write to: a path of this build machine would
# name a folder any user can create on the drive the program runs from.
openssl_win_dirs=(
    "OPENSSLDIR=C:/Program Files/Common Files/SSL"
    "ENGINESDIR=C:/Program Files/OpenSSL/lib/engines-3"
    "MODULESDIR=C:/Program Files/OpenSSL/lib/ossl-modules"
)
build_openssl() {
    local b="$work/build-openssl"
    mkdir -p "$b"
    cd "$b"
    CC=$cc AR=$triplet-ar RANLIB=$triplet-ranlib RC=$triplet-windres \
        "${srcdir[openssl]}/Configure" mingw64 shared no-tests \
        "--prefix=$prefix" --libdir=lib
    make -j "$jobs" build_libs "${openssl_win_dirs[@]}"
    make install_dev install_runtime_libs
    # The DLLs are what is linked; the static archives would only be picked up by mistake.
    rm -f "$prefix/lib/libssl.a" "$prefix/lib/libcrypto.a"
}

# --- libmosquitto ----------------------------------------------------------------------------
# The client library alone, with TLS on the OpenSSL above. Its build names threads on Windows
# by a pthreads-win32 path of its own; threads here are winpthread's, the compiler's: the
# build is configured without them and given them back (WITH_THREADING, -lpthread) from a
# project include.
build_mosquitto() {
    local b="$work/build-mosquitto"
    mkdir -p "$b"
    cat >"$b/winpthread.cmake" <<'EOF'
add_compile_definitions(WITH_THREADING)
link_libraries(pthread)
EOF
    cmake -S "${srcdir[mosquitto]}" -B "$b" -G Ninja \
        -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=Release \
        -DCMAKE_INSTALL_PREFIX="$prefix" \
        -DCMAKE_PROJECT_INCLUDE="$b/winpthread.cmake" \
        -DWITH_BROKER=OFF -DWITH_APPS=OFF -DWITH_CLIENTS=OFF -DWITH_PLUGINS=OFF \
        -DDOCUMENTATION=OFF -DWITH_LIB_CPP=OFF -DWITH_CJSON=OFF -DWITH_STATIC_LIBRARIES=OFF \
        -DWITH_TLS=ON -DWITH_THREADING=OFF \
        -DOPENSSL_INCLUDE_DIR="$prefix/include" \
        -DOPENSSL_SSL_LIBRARY="$prefix/lib/libssl.dll.a" \
        -DOPENSSL_CRYPTO_LIBRARY="$prefix/lib/libcrypto.dll.a" \
        -DSSL_EAY="$prefix/lib/libssl.dll.a" -DLIB_EAY="$prefix/lib/libcrypto.dll.a"
    cmake --build "$b" -j "$jobs"
    cmake --install "$b"
    # Its install rule leaves out the import library.
    cp "$b/lib/libmosquitto.dll.a" "$prefix/lib/"
}

# --- cpp-httplib -----------------------------------------------------------------------------
# The source package holds upstream's whole library in one header, httplib.h, which is used
# header-only: the program compiles it with OpenSSL's headers above. (Debian's Linux package
# ships it split into a short header and a shared library; split.py makes that form from this
# one.) A header without the implementation would link to nothing here, so it is refused.
install_httplib() {
    local h="${srcdir[cpp-httplib]}/httplib.h"
    [ -f "$h" ] || die "cpp-httplib's source package has no httplib.h"
    grep -q '^inline Server::Server()' "$h" ||
        die "cpp-httplib's httplib.h holds declarations only (the split form), not the whole library"
    cp "$h" "$prefix/include/httplib.h"
}

say "building for $triplet with $cc $toolchain_id, $jobs jobs, in $work"
step "SQLite ${version[sqlite3]}" "$work/sqlite3.log" build_sqlite
step "OpenSSL ${version[openssl]}" "$work/openssl.log" build_openssl
step "libmosquitto ${version[mosquitto]}" "$work/mosquitto.log" build_mosquitto
install_httplib

# What was built is what was wanted: the DLLs are there, libmosquitto takes TLS from this
# OpenSSL and threads from winpthread.
dlls=(libsqlite3-0.dll libcrypto-3-x64.dll libssl-3-x64.dll libmosquitto.dll)
for dll in "${dlls[@]}"; do
    [ -f "$prefix/bin/$dll" ] || die "$dll was not built"
done
imports=$($triplet-objdump -p "$prefix/bin/libmosquitto.dll" | sed -n 's/^[[:space:]]*DLL Name: //p')
for wanted in libssl-3-x64.dll libcrypto-3-x64.dll libwinpthread-1.dll; do
    grep -qix "$wanted" <<<"$imports" || die "libmosquitto.dll does not import $wanted (imports: ${imports//$'\n'/ })"
done

httplib_upstream=$(sed -n 's/^#define CPPHTTPLIB_VERSION[[:space:]]*"\(.*\)"/\1/p' "$prefix/include/httplib.h")
sqlite_upstream=$(sed -n 's/^#define SQLITE_VERSION[[:space:]]*"\(.*\)"/\1/p' "$prefix/include/sqlite3.h")
{
    echo "sqlite3 ${version[sqlite3]} (SQLite $sqlite_upstream)"
    echo "openssl ${version[openssl]}"
    echo "mosquitto ${version[mosquitto]} (client library)"
    echo "cpp-httplib ${version[cpp-httplib]} (httplib.h $httplib_upstream, header-only)"
    echo "built with $cc $toolchain_id"
} >"$prefix/versions.txt"
{
    echo "# Written by scripts/setup-windows-deps.sh."
    echo "set(QVR_WINDOWS_DEPS_SQLITE3_VERSION \"${version[sqlite3]}\")"
    echo "set(QVR_WINDOWS_DEPS_OPENSSL_VERSION \"${version[openssl]}\")"
    echo "set(QVR_WINDOWS_DEPS_MOSQUITTO_VERSION \"${version[mosquitto]}\")"
    echo "set(QVR_WINDOWS_DEPS_CPP_HTTPLIB_VERSION \"${version[cpp-httplib]}\")"
    echo "set(QVR_WINDOWS_DEPS_TOOLCHAIN \"$cc $toolchain_id\")"
    echo "set(QVR_WINDOWS_DEPS_DLL_NAMES ${dlls[*]})"
} >"$prefix/versions.cmake"

# Whole: only now does it get its name.
rm -rf "${cache_root:?}/$key"
mv -T "$prefix" "$cache_root/$key"
say "built $key in $(( SECONDS - started )) s"
use_set "$key"
