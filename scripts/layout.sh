# Sourced, not run: the configured settings of the build folder $build, and
# the helper that places the configured directories under a staging prefix.
# Sets target, version, bindir, libdir and libexecdir.

setting() { sed -n "s/^$1:[A-Z]*=//p" "$build/CMakeCache.txt"; }
target=$(setting CONFIG_TARGET)
version=$(setting CONFIG_VERSION)
bindir=$(setting CONFIG_BINDIR)
libdir=$(setting CONFIG_LIBDIR)
libexecdir=$(setting CONFIG_LIBEXECDIR)

# The part of directory $1 after the leading directories it shares with $2:
# where a configured directory lies below the installation's top, which a
# staging prefix stands for.
after_common() {
  local a=$1 b=$2
  while [ "$a" != "${a#*/}" ] && [ "$b" != "${b#*/}" ] && [ "${a%%/*}" = "${b%%/*}" ]; do
    a=${a#*/}
    b=${b#*/}
  done
  printf '%s\n' "$a"
}
