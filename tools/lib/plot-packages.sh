#!/usr/bin/env bash
# Makes sure Debian's Python 3 packages of tools/tss-plot are installed:
# pyepics (Channel Access) and matplotlib. They are installed for Debian's
# own interpreter, /usr/bin/python3, which tss-plot runs: another python3
# on PATH (a pyenv one) does not see them.
#   tools/lib/plot-packages.sh          installs what is missing (apt-get)
#   tools/lib/plot-packages.sh --check  exit 0 when nothing is missing
set -euo pipefail

PACKAGES="python3 python3-pyepics python3-matplotlib"

missing() {
    local p
    for p in $PACKAGES; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || echo "$p"
    done
}

need=$(missing | tr '\n' ' ')
need=${need% }
if [ "${1:-}" = "--check" ]; then
    [ -z "$need" ]
    exit
fi
[ -n "$need" ] || exit 0
SUDO=
if [ "$(id -u)" -ne 0 ]; then
    command -v sudo >/dev/null || { echo "plot-packages: need root (or sudo) to install: $need" >&2; exit 1; }
    SUDO=sudo
fi
echo "plot-packages: installing $need" >&2
$SUDO apt-get update -qq || { echo "plot-packages: apt-get update failed" >&2; exit 1; }
# shellcheck disable=SC2086
$SUDO env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends $need >&2 \
    || { echo "plot-packages: could not install $need" >&2; exit 1; }
