#!/bin/sh
# SPDX-License-Identifier: MIT
# Fails when the child's object calls a symbol its allowed list does not
# name: the rules of pipeline/child_posix.cc, kept by the build.
#   child_symbols.sh NM LIBRARY ALLOWED
# LIBRARY is a static library holding child_posix.cc.o (or .obj).
set -eu
nm=$1 library=$2 allowed=$3

members=$("$nm" -u -A "$library" | grep -E ':child_posix\.cc\.o(bj)?:' || true)
if [ -z "$members" ]; then
  echo "no child_posix.cc object in $library" >&2
  exit 1
fi
called=$(printf '%s\n' "$members" | awk '{print $NF}' | sort -u)
unlisted=$(printf '%s\n' "$called" | grep -vxF -f "$allowed" || true)
if [ -n "$unlisted" ]; then
  echo "the child calls what $allowed does not allow:" >&2
  printf '  %s\n' $unlisted >&2
  exit 1
fi
echo "the child calls only allowed symbols: $(printf '%s ' $called)"
