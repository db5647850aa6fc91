#!/usr/bin/env bash
# Make sure an EPICS Base 7.0 is available to this module and named in
# configure/RELEASE.local.
#
#   tools/bootstrap-epics-base.sh                 the base of this tree (below)
#   tools/bootstrap-epics-base.sh --cached 7.0.3.1
#        builds (once) and prints the path of a cached base of that version,
#        leaving configure/RELEASE.local alone; tools/test uses it for the run
#        against the oldest base the module supports
#
# Order of preference for the tree's base:
#   1. an EPICS_BASE that configure/RELEASE.local already names,
#   2. EPICS_BASE from the environment (written into RELEASE.local),
#   3. a base built by this script from Debian's source package epics-base,
#      cached under ${XDG_CACHE_HOME:-$HOME/.cache} and reused on later runs:
#      7.0.8.1 (Debian's trixie suite) by default, or EPICS_BASE_VERSION;
#      when 7.0.8.1 cannot be fetched, 7.0.3.1 (bookworm), the oldest base
#      the module supports.
#
# The source comes through apt from a deb-src entry made from the machine's
# own Debian entry with the suite of the version. The entry and apt's lists
# for it live in the cache, not in /etc/apt: the machine's `apt-get source
# epics-base` stays as it was, and no root is needed for the fetch. The
# upstream and Debian tarballs are fetched one by one against the checksums
# of apt's signed index, unpacked, and Debian's patches applied in the order
# of their series file; the .dsc is not needed (it once answered 404 while the
# tarballs downloaded).
#
# Built: the IOC core (libcom, Channel Access, database) and, where the base
# has them (7.0.8.1), pvData, pvAccess and pva2pva for a PV Access server in
# the demo IOC and the pvget/pvmonitor clients. The rest of the PV Access
# bundle is left out.
set -euo pipefail

DEFAULT_VERSION=7.0.8.1
OLDEST_VERSION=7.0.3.1
TOP=$(cd "$(dirname "$0")/.." && pwd)
RELEASE_LOCAL="$TOP/configure/RELEASE.local"
CACHE_ROOT="${XDG_CACHE_HOME:-$HOME/.cache}/ruvidarIraveDadori"
STAMP_NAME=.bootstrap-complete
# shellcheck source=tools/lib/tree.sh
. "$TOP/tools/lib/tree.sh"

say()  { printf 'bootstrap: %s\n' "$*" >&2; }
die()  { printf 'bootstrap: ERROR: %s\n' "$*" >&2; exit 1; }

# Debian suite and the PV Access modules built, by upstream version.
suite_of() {
    case "$1" in
        7.0.8.1) echo trixie ;;
        7.0.3.1) echo bookworm ;;
        *) die "no Debian suite known for EPICS Base $1 (known: $DEFAULT_VERSION, $OLDEST_VERSION)" ;;
    esac
}
pva_modules_of() {
    case "$1" in
        7.0.3.1) echo "" ;;                       # IOC core only, as it always was
        *) echo "pvData pvAccess pva2pva" ;;      # PV Access server (qsrv) and clients
    esac
}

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
        # EPICS's own names. (Debian's 7.0.3.1 predates linux-aarch64 and
        # calls aarch64 linux-arm itself; the cache directory keeps this name.)
        case "$(uname -m)" in
            x86_64) echo linux-x86_64 ;;
            i?86) echo linux-x86 ;;
            aarch64|arm64) echo linux-aarch64 ;;
            arm*) echo linux-arm ;;
            *) die "unknown machine type $(uname -m)" ;;
        esac
    fi
}

write_release_local() {
    local b=$1
    {
        echo "# Written by tools/bootstrap-epics-base.sh; edit to point at your site's base"
        if [ -n "${KEEP_LINES:-}" ]; then echo "$KEEP_LINES"; fi
        echo "EPICS_BASE = $b"
    } > "$RELEASE_LOCAL"
    say "configure/RELEASE.local now names EPICS_BASE = $b"
}

SUDO=
as_root() {
    if [ "$(id -u)" -ne 0 ]; then
        command -v sudo >/dev/null || die "need root (or sudo) to install the build packages: $*"
        SUDO=sudo
    fi
}

missing_packages() {
    local p
    for p in "$@"; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || echo "$p"
    done
}

install_build_packages() {
    local need
    need=$(missing_packages make gcc g++ perl libreadline-dev patch xz-utils)
    [ -n "$need" ] || return 0
    as_root "$need"
    say "installing build packages: $need"
    $SUDO apt-get update -qq || die "apt-get update failed; check the machine's apt sources and network"
    # shellcheck disable=SC2086
    $SUDO env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq $need \
        || die "could not install $need"
}

# A deb-src entry for SUITE, made from the machine's Debian entry: the same
# URIs, components and keyring, the suite replaced; security archives left out.
deb_src_entry() {
    local suite=$1
    if [ -f /etc/apt/sources.list.d/debian.sources ]; then
        awk -v suite="$suite" '
            BEGIN { RS = ""; ORS = "\n\n" }
            /(^|\n)Types:[^\n]*deb/ && !/-security/ && !done {
                n = split($0, l, "\n"); out = ""
                for (i = 1; i <= n; i++) {
                    if (l[i] ~ /^Types:/) l[i] = "Types: deb-src"
                    else if (l[i] ~ /^Suites:/) l[i] = "Suites: " suite
                    out = out l[i] "\n"
                }
                printf "%s\n", out; done = 1
            }' /etc/apt/sources.list.d/debian.sources
    elif [ -f /etc/apt/sources.list ]; then
        sed -nE '/-security|-updates|backports/d
                 s/^[[:space:]]*deb[[:space:]]+(\[[^]]*\][[:space:]]+)?([^[:space:]]+)[[:space:]]+[^[:space:]]+[[:space:]]+(.*)$/deb-src \1\2 '"$suite"' \3/p' \
            /etc/apt/sources.list | head -n 1
    fi
}

# Fetch and unpack Debian's source of epics-base VERSION into DEST, with
# Debian's patches applied.
fetch_source() {
    local version=$1 dest=$2 suite aptdir list uris n=0 name uri hash orig= debtar= p top
    suite=$(suite_of "$version")
    aptdir="$CACHE_ROOT/apt/$suite"
    mkdir -p "$aptdir/lists/partial" "$aptdir/cache/archives/partial" "$aptdir/dl"
    # apt reads a deb822 entry only from a file named *.sources.
    list="$aptdir/deb-src.sources"
    [ -f /etc/apt/sources.list.d/debian.sources ] || list="$aptdir/deb-src.list"
    deb_src_entry "$suite" > "$list"
    [ -s "$list" ] || { say "no Debian entry in /etc/apt to make a deb-src entry from"; return 1; }
    : > "$aptdir/status"
    local -a apt=(-o "Dir::Etc::SourceList=$list" -o Dir::Etc::SourceParts=/nonexistent
                  -o Dir::Etc::PreferencesParts=/nonexistent -o "Dir::State::Lists=$aptdir/lists"
                  -o "Dir::State::status=$aptdir/status" -o "Dir::Cache=$aptdir/cache"
                  -o APT::Sandbox::User="$(id -un)")
    say "fetching Debian's source package epics-base $version from the $suite suite"
    if ! apt-get "${apt[@]}" update -qq > "$aptdir/update.log" 2>&1; then
        cat "$aptdir/update.log" >&2
        say "apt-get update of the $suite deb-src entry failed"
        return 1
    fi
    if ! uris=$(apt-get "${apt[@]}" source --print-uris "epics-base/$suite" 2>"$aptdir/source.log"); then
        cat "$aptdir/source.log" >&2
        say "apt knows no source package epics-base in $suite"
        return 1
    fi
    # Lines: 'URI' file-name size SHA256:hash. The .dsc is skipped.
    while read -r uri name _ hash; do
        uri=${uri//\'/}
        case "$name" in
            epics-base_"$version"*.orig.tar.*) orig=$name ;;
            epics-base_"$version"*.debian.tar.*) debtar=$name ;;
            *) continue ;;
        esac
        for n in 1 2 3; do
            [ -f "$aptdir/dl/$name" ] && break
            /usr/lib/apt/apt-helper "${apt[@]}" download-file "$uri" "$aptdir/dl/$name" "$hash" \
                > "$aptdir/dl/fetch.log" 2>&1 && break
            rm -f "$aptdir/dl/$name"
            sleep $((n * 2))
        done
        [ -f "$aptdir/dl/$name" ] || { cat "$aptdir/dl/fetch.log" >&2; say "could not fetch $name"; return 1; }
    done <<< "$(printf '%s\n' "$uris" | grep "^'")"
    [ -n "$orig" ] || { say "the $suite suite has no epics-base $version (apt offers: $(printf '%s\n' "$uris" | grep -o 'epics-base_[^ ]*orig[^ ]*' | head -n 1))"; return 1; }
    rm -rf "$dest.unpack"
    mkdir -p "$dest.unpack"
    tar -C "$dest.unpack" -xf "$aptdir/dl/$orig" || { say "cannot unpack $orig"; return 1; }
    top=$(find "$dest.unpack" -mindepth 1 -maxdepth 1 -type d | head -n 1)
    [ -n "$top" ] && [ -f "$top/configure/CONFIG" ] || { say "$orig holds no EPICS Base"; return 1; }
    if [ -n "$debtar" ]; then
        tar -C "$top" -xf "$aptdir/dl/$debtar" || { say "cannot unpack $debtar"; return 1; }
        if [ -f "$top/debian/patches/series" ]; then
            # quilt's series: one patch a line, maybe with -pN; # comments.
            while read -r p opt; do
                case "$p" in ''|'#'*) continue ;; esac
                patch -d "$top" -s -N --no-backup-if-mismatch "${opt:--p1}" < "$top/debian/patches/$p" \
                    || { say "Debian's patch $p does not apply"; return 1; }
            done < "$top/debian/patches/series"
        fi
    fi
    rm -rf "$dest"
    mv "$top" "$dest"
    rm -rf "$dest.unpack"
}

# Build EPICS Base VERSION into the cache (once); prints nothing, sets BASE_DIR.
# Returns 2 when the source cannot be had, 1 when it does not build.
build_base() {
    local version=$1 arch pva jobs log
    arch=$(host_arch)
    BASE_DIR="$CACHE_ROOT/epics-base-$version-$arch"
    mkdir -p "$CACHE_ROOT"
    # One bootstrap at a time per version: a second waits for the first.
    exec 9> "$CACHE_ROOT/.lock-$version"
    flock 9
    if [ -f "$BASE_DIR/$STAMP_NAME" ] && usable_base "$BASE_DIR"; then
        say "reusing cached EPICS Base $version in $BASE_DIR"
        exec 9>&-
        return 0
    fi
    install_build_packages
    say "building EPICS Base $version from Debian's source package (once; cached in $BASE_DIR)"
    # Built at the final path so that the installed tree's paths are right,
    # marked good only at the very end; a tree without the stamp is redone.
    rm -rf "$BASE_DIR"
    fetch_source "$version" "$BASE_DIR" || { rm -rf "$BASE_DIR" "$BASE_DIR.unpack"; exec 9>&-; return 2; }
    pva=$(pva_modules_of "$version")
    echo "SUBMODULES := $pva" > "$BASE_DIR/modules/Makefile.local"
    jobs=$(nproc 2>/dev/null || echo 2)
    log="$CACHE_ROOT/epics-base-$version-build.log"
    say "building EPICS Base $version (IOC core${pva:+, $pva}) with $jobs jobs; log: $log"
    if ! make_with_progress bootstrap "$log" "building EPICS Base $version" "$BASE_DIR" -j"$jobs"; then
        tail -n 30 "$log" >&2
        rm -rf "$BASE_DIR"
        say "EPICS Base $version failed to build (full log in $log); the partial tree was removed"
        exec 9>&-
        return 1
    fi
    usable_base "$BASE_DIR" || { rm -rf "$BASE_DIR"; say "EPICS Base $version built but softIoc is missing"; exec 9>&-; return 1; }
    touch "$BASE_DIR/$STAMP_NAME"
    say "EPICS Base $version built in $BUILD_SECONDS s"
    exec 9>&-
}

if [ "${1:-}" = --cached ]; then
    [ -n "${2:-}" ] || die "usage: tools/bootstrap-epics-base.sh [--cached VERSION]"
    build_base "$2" || die "EPICS Base $2 cannot be had (above)"
    echo "$BASE_DIR"
    exit 0
fi
[ $# -eq 0 ] || die "usage: tools/bootstrap-epics-base.sh [--cached VERSION]"

# 1. RELEASE.local already names a base
if [ -f "$RELEASE_LOCAL" ]; then
    named=$(sed -n 's/^[[:space:]]*EPICS_BASE[[:space:]]*=[[:space:]]*//p' "$RELEASE_LOCAL" | tail -n 1)
    if [ -n "$named" ]; then
        usable_base "$named" || die "configure/RELEASE.local names EPICS_BASE=$named, which is not a built EPICS Base"
        say "using EPICS Base named in configure/RELEASE.local: $named"
        exit 0
    fi
    # The site's other lines (ASYN, the timing and measurement libraries) stay.
    KEEP_LINES=$(grep -vE '^[[:space:]]*(#|EPICS_BASE[[:space:]]*=|$)' "$RELEASE_LOCAL" || true)
fi

# 2. the environment names a base
if [ -n "${EPICS_BASE:-}" ]; then
    usable_base "$EPICS_BASE" || die "EPICS_BASE=$EPICS_BASE from the environment is not a built EPICS Base"
    write_release_local "$EPICS_BASE"
    exit 0
fi

# 3. the cached build
VERSION=${EPICS_BASE_VERSION:-$DEFAULT_VERSION}
rc=0
build_base "$VERSION" || rc=$?
if [ "$rc" -eq 2 ] && [ "$VERSION" != "$OLDEST_VERSION" ]; then
    say "EPICS Base $VERSION cannot be had from Debian's $(suite_of "$VERSION") suite (above)."
    say "Falling back to EPICS Base $OLDEST_VERSION ($(suite_of "$OLDEST_VERSION")), the oldest base this module supports."
    VERSION=$OLDEST_VERSION
    rc=0
    build_base "$VERSION" || rc=$?
fi
case "$rc" in
    0) ;;
    2) die "EPICS Base $VERSION cannot be had from Debian's archive; name a built base in configure/RELEASE.local (EPICS_BASE = /path)" ;;
    *) die "EPICS Base $VERSION did not build" ;;
esac
write_release_local "$BASE_DIR"
