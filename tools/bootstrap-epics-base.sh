#!/usr/bin/env bash
# Make sure an EPICS Base 7.0 is available to this module and named in
# configure/RELEASE.local.
#
# Order of preference:
#   1. an EPICS_BASE that configure/RELEASE.local already names,
#   2. EPICS_BASE from the environment (written into RELEASE.local),
#   3. a base built by this script from Debian's source package epics-base,
#      cached under ${XDG_CACHE_HOME:-$HOME/.cache} and reused on later runs.
#
# Only the IOC core of base is built (libcom, Channel Access, database): that is
# all this module and its tests need, and it halves the build time on small
# machines. PV Access is left out.
set -euo pipefail

BASE_VERSION=7.0.3.1
TOP=$(cd "$(dirname "$0")/.." && pwd)
RELEASE_LOCAL="$TOP/configure/RELEASE.local"
CACHE_ROOT="${XDG_CACHE_HOME:-$HOME/.cache}/ruvidarIraveDadori"
STAMP_NAME=.bootstrap-complete

say()  { printf 'bootstrap: %s\n' "$*"; }
die()  { printf 'bootstrap: ERROR: %s\n' "$*" >&2; exit 1; }

usable_base() {
    # A base is usable when its configure/ and host libraries are there.
    local b=$1
    [ -f "$b/configure/CONFIG" ] && [ -d "$b/lib" ] && [ -x "$b/bin/$(host_arch "$b")/softIoc" ]
}

host_arch() {
    local b=${1:-}
    if [ -n "$b" ] && [ -f "$b/lib/perl/EpicsHostArch.pl" ]; then
        perl "$b/lib/perl/EpicsHostArch.pl"
    elif [ -n "$b" ] && [ -f "$b/src/tools/EpicsHostArch.pl" ]; then
        perl "$b/src/tools/EpicsHostArch.pl"
    else
        case "$(uname -m)" in
            x86_64) echo linux-x86_64 ;;
            i?86) echo linux-x86 ;;
            aarch64|arm*) echo linux-arm ;;
            *) die "unknown machine type $(uname -m)" ;;
        esac
    fi
}

write_release_local() {
    local b=$1
    {
        echo "# Written by tools/bootstrap-epics-base.sh; edit to point at your site's base"
        echo "EPICS_BASE = $b"
        if [ -n "${KEEP_ASYN:-}" ]; then echo "$KEEP_ASYN"; fi
    } > "$RELEASE_LOCAL"
    say "configure/RELEASE.local now names EPICS_BASE = $b"
}

# 1. RELEASE.local already names a base
if [ -f "$RELEASE_LOCAL" ]; then
    named=$(sed -n 's/^[[:space:]]*EPICS_BASE[[:space:]]*=[[:space:]]*//p' "$RELEASE_LOCAL" | tail -n 1)
    if [ -n "$named" ]; then
        usable_base "$named" || die "configure/RELEASE.local names EPICS_BASE=$named, which is not a built EPICS Base"
        say "using EPICS Base named in configure/RELEASE.local: $named"
        exit 0
    fi
    KEEP_ASYN=$(grep -E '^[[:space:]]*ASYN[[:space:]]*=' "$RELEASE_LOCAL" || true)
fi

# 2. the environment names a base
if [ -n "${EPICS_BASE:-}" ]; then
    usable_base "$EPICS_BASE" || die "EPICS_BASE=$EPICS_BASE from the environment is not a built EPICS Base"
    write_release_local "$EPICS_BASE"
    exit 0
fi

# 3. the cached build
ARCH=$(host_arch)
BASE_DIR="$CACHE_ROOT/epics-base-$BASE_VERSION-$ARCH"
if [ -f "$BASE_DIR/$STAMP_NAME" ] && usable_base "$BASE_DIR"; then
    say "reusing cached EPICS Base $BASE_VERSION in $BASE_DIR"
    write_release_local "$BASE_DIR"
    exit 0
fi

SUDO=
if [ "$(id -u)" -ne 0 ]; then
    command -v sudo >/dev/null || die "need root (or sudo) to install packages and add a deb-src entry"
    SUDO=sudo
fi

ensure_deb_src() {
    # Is there already a source entry for Debian's archive?
    if grep -rqsE '^[[:space:]]*(deb-src[[:space:]]|Types:.*deb-src)' /etc/apt/sources.list /etc/apt/sources.list.d/ 2>/dev/null; then
        return 0
    fi
    local out=/etc/apt/sources.list.d/ruvidar-deb-src.sources
    local tmp
    tmp=$(mktemp)
    if [ -f /etc/apt/sources.list.d/debian.sources ]; then
        # deb822: copy each "Types: deb" stanza as "Types: deb-src", same URIs,
        # suites, components and keyring.
        sed -E 's/^Types:[[:space:]]*deb[[:space:]]*$/Types: deb-src/' \
            /etc/apt/sources.list.d/debian.sources > "$tmp"
    elif [ -f /etc/apt/sources.list ]; then
        out=/etc/apt/sources.list.d/ruvidar-deb-src.list
        sed -nE 's/^[[:space:]]*deb([[:space:]].*)$/deb-src\1/p' /etc/apt/sources.list > "$tmp"
    fi
    [ -s "$tmp" ] || die "no Debian sources entry found in /etc/apt to derive a deb-src entry from"
    say "adding a deb-src entry made from the machine's Debian sources: $out"
    $SUDO install -m 0644 "$tmp" "$out"
    rm -f "$tmp"
}

missing_packages() {
    local p
    for p in "$@"; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || echo "$p"
    done
}

say "no EPICS Base named; building EPICS Base $BASE_VERSION from Debian's source package (once; cached in $BASE_DIR)"
ensure_deb_src
say "apt-get update"
$SUDO apt-get update -qq || die "apt-get update failed; check the machine's apt sources and network"
NEED=$(missing_packages dpkg-dev make gcc g++ perl libreadline-dev)
if [ -n "$NEED" ]; then
    say "installing build packages: $NEED"
    # shellcheck disable=SC2086
    $SUDO env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq $NEED \
        || die "could not install $NEED"
fi

# Build at the final path so that the installed tree's paths are right, but
# mark it good only at the very end; a tree without the stamp is discarded.
rm -rf "$BASE_DIR" "$BASE_DIR.src"
mkdir -p "$BASE_DIR.src"
say "fetching Debian source package epics-base (dpkg-source applies Debian's patches)"
( cd "$BASE_DIR.src" && apt-get source -qq epics-base >/dev/null 2>"$BASE_DIR.src/fetch.log" ) \
    || { cat "$BASE_DIR.src/fetch.log" >&2; die "apt-get source epics-base failed"; }
SRC=$(find "$BASE_DIR.src" -mindepth 1 -maxdepth 1 -type d -name "epics-base-$BASE_VERSION*" | head -n 1)
[ -n "$SRC" ] && [ -f "$SRC/configure/CONFIG" ] || die "unpacked source of epics-base not found"
mv "$SRC" "$BASE_DIR"
rm -rf "$BASE_DIR.src"

# IOC core only: drop the PV Access bundle.
echo 'SUBMODULES :=' > "$BASE_DIR/modules/Makefile.local"

JOBS=$(nproc 2>/dev/null || echo 2)
LOG="$CACHE_ROOT/epics-base-build.log"
say "building EPICS Base core with $JOBS jobs (a few minutes on 2 cores); log: $LOG"
start=$(date +%s)
if ! make -C "$BASE_DIR" -j"$JOBS" > "$LOG" 2>&1; then
    tail -n 30 "$LOG" >&2
    rm -rf "$BASE_DIR"
    die "EPICS Base build failed (full log in $LOG); the partial tree was removed"
fi
usable_base "$BASE_DIR" || { rm -rf "$BASE_DIR"; die "EPICS Base build finished but softIoc is missing"; }
touch "$BASE_DIR/$STAMP_NAME"
say "EPICS Base built in $(( $(date +%s) - start )) s"
write_release_local "$BASE_DIR"
