# SPDX-License-Identifier: MIT
# Cross build for 64-bit ARM Linux with Debian's cross compiler
# (g++-aarch64-linux-gnu), its GoogleTest and musl from the arm64 packages
# (libgtest-dev:arm64, musl-dev:arm64), tests run under qemu's user-mode
# emulation.
#   cmake -S . -B build-aarch64 -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake
# scripts/aarch64.sh installs what it needs, configures, builds and tests
# with it.

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(VEX_CROSS_TRIPLE aarch64-linux-gnu)
set(CMAKE_CXX_COMPILER ${VEX_CROSS_TRIPLE}-g++)
# The C compiler is the C++ compiler's sibling, "cc" in place of "++".
string(REPLACE "++" "cc" CMAKE_C_COMPILER "${CMAKE_CXX_COMPILER}")
# The target's own binary tools: the child's symbol check lists the target's
# objects with them.
set(CMAKE_AR /usr/bin/${VEX_CROSS_TRIPLE}-ar)
set(CMAKE_RANLIB /usr/bin/${VEX_CROSS_TRIPLE}-ranlib)
set(CMAKE_NM /usr/bin/${VEX_CROSS_TRIPLE}-nm)
set(CMAKE_OBJCOPY /usr/bin/${VEX_CROSS_TRIPLE}-objcopy)
set(CMAKE_STRIP /usr/bin/${VEX_CROSS_TRIPLE}-strip)

# Headers and libraries come from the cross compiler's own tree and from the
# arm64 packages of the machine's multiarch folders (GoogleTest in
# /usr/lib/aarch64-linux-gnu, musl in /usr/lib/aarch64-linux-musl); programs
# (the emulator) from the build machine.
set(CMAKE_FIND_ROOT_PATH /usr/${VEX_CROSS_TRIPLE} /)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# CTest, test discovery and configure's run checks start the ARM programs
# under qemu, which takes the target's loader and shared libraries from the
# cross compiler's tree. The children the tests start reach qemu through the
# kernel's binfmt entry instead (scripts/aarch64.sh), and find that tree by
# QEMU_LD_PREFIX. VEX_TEST_EMULATOR, set in the emulated program's
# environment, tells the tests that they run under the emulator.
find_program(VEX_QEMU qemu-aarch64 REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR ${VEX_QEMU} -L /usr/${VEX_CROSS_TRIPLE}
  -E VEX_TEST_EMULATOR=qemu-aarch64)
