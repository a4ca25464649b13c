# SPDX-License-Identifier: MIT
# Cross build for 64-bit Windows with Debian's mingw-w64 (the -posix
# compilers of g++-mingw-w64-x86-64-posix), tests run under Wine.
#   cmake -S . -B build-windows -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake
# scripts/windows.sh configures, builds and tests with it.

set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(VEX_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_CXX_COMPILER ${VEX_MINGW_TRIPLE}-g++-posix)
# The C compiler is the C++ compiler's sibling, "cc" in place of "++".
string(REPLACE "++" "cc" CMAKE_C_COMPILER "${CMAKE_CXX_COMPILER}")
set(CMAKE_RC_COMPILER ${VEX_MINGW_TRIPLE}-windres)

# Headers and libraries come from the cross compiler's own tree, programs
# (the archiver, the Wine loader) from the build machine.
set(CMAKE_FIND_ROOT_PATH /usr/${VEX_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Every executable is linked static, the test programs too: none of them
# needs libstdc++, libgcc or winpthread as a DLL beside it.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

# CTest and test discovery run the Windows programs through Wine.
find_program(VEX_WINE wine REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR ${VEX_WINE})
