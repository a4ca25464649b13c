#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installs what building and testing need when it is missing: cmake, g++,
# GoogleTest and musl (the C library the static programs link), from the
# system's packages. Extra package names may be given.
#
# The package manager's own output goes to a log file, not to the terminal:
# one line names the packages, and the log is shown, and kept, only when the
# installation fails. $TMPDIR (default /tmp) holds the log. On a machine
# shared with others, an installation that finds the package manager busy
# waits for it (up to ten minutes) rather than failing at once. Installing
# takes root: the script runs apt-get through sudo when it is not root.
set -euo pipefail

# installed PACKAGE: whether PACKAGE is installed for this machine's own
# architecture (or for all), or, for a name with ":ARCH", for that one. A
# package removed but not purged still has a status (its configuration files
# stay), so the status itself is read, not only its presence; with a second
# architecture added (scripts/aarch64.sh) a name may have a status for each.
native=$(dpkg --print-architecture 2>/dev/null || true)
installed() {
  local arch="${native:-none}|all"
  case $1 in *:*) arch=${1##*:} ;; esac
  dpkg-query -W -f='${Architecture} ${Status}\n' "$1" 2>/dev/null |
    grep -Eq "^($arch) install ok installed\$"
}

need=()
command -v cmake >/dev/null 2>&1 || need+=(cmake)
command -v g++ >/dev/null 2>&1 || need+=(g++)
command -v make >/dev/null 2>&1 || need+=(make)
[ -f /usr/include/gtest/gtest.h ] || need+=(libgtest-dev)
installed musl-dev || need+=(musl-dev)
for pkg in "$@"; do
  installed "$pkg" || need+=("$pkg")
done
[ ${#need[@]} -gt 0 ] || exit 0

echo "installing: ${need[*]}"
sudo=""
if [ "$(id -u)" -ne 0 ]; then
  if ! command -v sudo >/dev/null 2>&1; then
    echo "installing packages takes root, and there is no sudo here: run this as root," \
      "or install them yourself (README.md lists them): ${need[*]}" >&2
    exit 1
  fi
  sudo="sudo"
fi
log=$(mktemp "${TMPDIR:-/tmp}/vex-deps.XXXXXX.log")
export DEBIAN_FRONTEND=noninteractive
apt=($sudo apt-get -qq -o DPkg::Lock::Timeout=600)
status=0
{
  "${apt[@]}" update && "${apt[@]}" install -y "${need[@]}"
} </dev/null >"$log" 2>&1 || status=$?
if [ $status -ne 0 ]; then
  {
    echo "installing ${need[*]} failed (status $status); the log, $log:"
    cat "$log"
  } >&2
  exit $status
fi
rm -f "$log"
