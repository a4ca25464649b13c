#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installs what building and testing need when it is missing: cmake, g++,
# GoogleTest and musl (the C library the static programs link), from the
# system's packages. Extra package names may be given.
set -euo pipefail

need=()
command -v cmake >/dev/null 2>&1 || need+=(cmake)
command -v g++ >/dev/null 2>&1 || need+=(g++)
command -v make >/dev/null 2>&1 || need+=(make)
[ -f /usr/include/gtest/gtest.h ] || need+=(libgtest-dev)
dpkg -s musl-dev >/dev/null 2>&1 || need+=(musl-dev)
for pkg in "$@"; do
  dpkg -s "$pkg" >/dev/null 2>&1 || need+=("$pkg")
done

if [ ${#need[@]} -gt 0 ]; then
  echo "installing: ${need[*]}"
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -qq </dev/null
  $sudo apt-get install -y -qq "${need[@]}" </dev/null
fi
