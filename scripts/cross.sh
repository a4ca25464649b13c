#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# End to end with a real cross toolchain: Debian's binutils for mips-linux-gnu
# (mips-linux-gnu-ar, -nm, -ranlib, -as in /usr/bin). The programs are
# configured for the target mips-linux-gnu and installed into a scratch
# toolchain that holds the plug-in but not the tools, so that they find the
# tools by their target-qualified names along PATH. A few real MIPS objects
# are assembled, archived, indexed and listed through the programs, and the
# archive's index and symbols are checked.
#   scripts/cross.sh [cmake options...]
# Where the cross binutils cannot be installed the check cannot run: it is
# skipped, with exit status 0, or under CI (CI=true) it fails.
# BUILD_DIR names the build folder (default: build-cross); WORK_DIR the
# scratch folder (default: a new one under $TMPDIR or /tmp, removed at the
# end).
. "$(dirname "$0")/lib.sh"

target=mips-linux-gnu
if ! bash scripts/deps.sh "binutils-$target"; then
  cannot_run "the package binutils-$target cannot be installed here" || exit 1
  exit 0
fi

build=${BUILD_DIR:-build-cross}
scratch_folder cross "${WORK_DIR:-}"

echo "== building for $target into $build"
build_programs -DCONFIG_TARGET=$target "$@"

# The toolchain: the programs and the plug-in, a shared object that does
# nothing (the tools load it only for a file they cannot read themselves).
stage_toolchain "$work/toolchain" --component programs
build_plugin "$tc_plugin"
mkdir -p "$work/objects"

cd "$work/objects"
cat >a.s <<'ASM'
	.text
	.globl	alpha
	.type	alpha, @function
alpha:
	jr	$31
	nop
	.size	alpha, .-alpha
ASM
cat >b.s <<'ASM'
	.text
	.globl	beta
	.type	beta, @function
beta:
	li	$2, 7
	jr	$31
	nop
	.size	beta, .-beta
	.data
	.globl	gamma
	.type	gamma, @object
gamma:
	.word	7
	.size	gamma, 4
ASM
$target-as -o a.o a.s
$target-as -o b.o b.s

# Only the system's directories along PATH, where the cross tools are.
export PATH=/usr/bin:/bin
failures=0
fail() {
  echo "FAILED: $*"
  failures=$((failures + 1))
}
expect_in() { # expect_in TEXT NEEDLE WHAT
  case $1 in *"$2"*) ;; *) fail "$3: no '$2' in:"$'\n'"$1" ;; esac
}

echo "== archiving, indexing and listing through the programs"
VEX_TRACE=1 "${tc_bin}vex-ar" rcS lib.a a.o b.o 2>trace || fail "vex-ar rcS"
expect_in "$(cat trace)" "Looking for '$target-ar'" "vex-ar's lookup trace"
[ "$($target-ar t lib.a)" = $'a.o\nb.o' ] || fail "the archive's members: $($target-ar t lib.a)"
expect_in "$($target-objdump -f lib.a)" "file format elf32-tradbigmips" "the members' format"

out=$("${tc_bin}vex-nm" -s lib.a) || fail "vex-nm -s before indexing"
case $out in *"Archive index"*) fail "an index before vex-ranlib: $out" ;; esac

"${tc_bin}vex-ranlib" lib.a || fail "vex-ranlib"
out=$("${tc_bin}vex-nm" -s lib.a) || fail "vex-nm -s"
expect_in "$out" $'Archive index:\nalpha in a.o\nbeta in b.o\ngamma in b.o\n' "the index"
expect_in "$out" "T alpha" "the symbols of a.o"
expect_in "$out" "T beta" "the symbols of b.o"
expect_in "$out" "D gamma" "the symbols of b.o"

if [ $failures -ne 0 ]; then
  echo "cross: $failures failure(s)"
  exit 1
fi
echo "$out" | sed 's/^/  /'
echo "cross: vex-ar, vex-ranlib and vex-nm ran $target-ar, -ranlib and -nm on real MIPS objects"
