#!/usr/bin/env bash
# Release facts, sourced by every script, the Makefile (through
# `scripts/lib.sh var NAME`) and .ci/run. Nothing else spells them.
#
#   PELORN_SUITES   the Debian releases we build for, oldest first
#   PELORN_VERSION  the project() version of CMakeLists.txt, read here once
#   PELORN_CACHE    the root of every cache (trees, curl, sysroot, libidn2,
#                   fresh-apt); set it to keep them elsewhere
#   PELORN_MIRROR   the host of Debian's archive that trees and deb-src lines
#                   are made from: $PELORN_MIRROR/debian and
#                   $PELORN_MIRROR/debian-security; set it for a local mirror
#                   of both

PELORN_SUITES="bookworm trixie"
PELORN_CACHE=${PELORN_CACHE:-/var/cache/pelorn}
PELORN_MIRROR=${PELORN_MIRROR:-http://deb.debian.org}

pelorn_lib_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
PELORN_VERSION=$(sed -n 's/^project(pelorn VERSION \([0-9][0-9.]*\)[ )].*/\1/p' "$pelorn_lib_root/CMakeLists.txt")
[ -n "$PELORN_VERSION" ] || { echo "lib.sh: no version in the project() line of CMakeLists.txt" >&2; return 1 2>/dev/null || exit 1; }

# debian_version SUITE: the Debian version number of a release (12, 13).
debian_version() {
  case "$1" in
    bookworm) echo 12 ;;
    trixie) echo 13 ;;
    *) echo "unknown suite: $1 (one of: $PELORN_SUITES)" >&2; return 2 ;;
  esac
}

# package_version SUITE: the version of our package for a release,
# VERSION-1~debNu1 (older releases sort first, as Debian's own backports do).
package_version() {
  local n
  n=$(debian_version "$1") || return
  echo "$PELORN_VERSION-1~deb${n}u1"
}

# package_file SUITE ARCH: where scripts/build-package leaves that package.
package_file() {
  local v
  v=$(package_version "$1") || return
  echo "dist/$1/pelorn_${v}_$2.deb"
}

# known_suite SUITE: true when SUITE is one of ours.
known_suite() {
  case " $PELORN_SUITES " in *" $1 "*) return 0 ;; esac
  return 1
}

# Run as a program: `scripts/lib.sh var NAME` prints one fact (for make).
if [ "${BASH_SOURCE[0]}" = "$0" ]; then
  case "${1:-} ${2:-}" in
    "var PELORN_SUITES" | "var PELORN_VERSION" | "var PELORN_CACHE" | "var PELORN_MIRROR")
      eval "echo \"\$$2\"" ;;
    *) echo "usage: lib.sh var PELORN_SUITES|PELORN_VERSION|PELORN_CACHE|PELORN_MIRROR" >&2; exit 2 ;;
  esac
fi
