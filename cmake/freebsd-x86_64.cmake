# SPDX-License-Identifier: MIT
# Compile-only build for FreeBSD 14 on x86-64: clang with FreeBSD's system
# headers and libc++'s headers (Debian: clang, libc++-dev). The sysroot holds
# headers only, no start files or C library, so nothing here links: the
# libraries are archived, the programs' objects compiled (the vex-*_objects
# targets), and every host check compiles its program without linking it.
#   cmake -S . -B build-freebsd -DCMAKE_TOOLCHAIN_FILE=cmake/freebsd-x86_64.cmake
# scripts/freebsd.sh configures and builds with it.
#
# VEX_FREEBSD_SYSROOT names the headers' tree (default: freebsd-sysroot in
# the folder "shared" beside the checkout); VEX_FREEBSD_LIBCXX names libc++'s
# header folder.

set(CMAKE_SYSTEM_NAME FreeBSD)
set(CMAKE_SYSTEM_VERSION 14.0)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(VEX_FREEBSD_TRIPLE x86_64-unknown-freebsd14.0)
set(CMAKE_C_COMPILER clang)
set(CMAKE_CXX_COMPILER clang++)
set(CMAKE_C_COMPILER_TARGET ${VEX_FREEBSD_TRIPLE})
set(CMAKE_CXX_COMPILER_TARGET ${VEX_FREEBSD_TRIPLE})

get_filename_component(vex_default_sysroot
  "${CMAKE_CURRENT_LIST_DIR}/../../shared/freebsd-sysroot" ABSOLUTE)
set(VEX_FREEBSD_SYSROOT "${vex_default_sysroot}" CACHE PATH
  "FreeBSD's system headers, as usr/include below this folder")
set(VEX_FREEBSD_LIBCXX "/usr/include/c++/v1" CACHE PATH "libc++'s headers")
foreach(file "${VEX_FREEBSD_SYSROOT}/usr/include/unistd.h" "${VEX_FREEBSD_LIBCXX}/__config")
  if(NOT EXISTS "${file}")
    message(FATAL_ERROR "${file} not found: set VEX_FREEBSD_SYSROOT to FreeBSD's headers and "
      "VEX_FREEBSD_LIBCXX to libc++'s (Debian: libc++-dev)")
  endif()
endforeach()
# The check projects read this file again, with the cache of their own.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES VEX_FREEBSD_SYSROOT VEX_FREEBSD_LIBCXX)

set(CMAKE_SYSROOT "${VEX_FREEBSD_SYSROOT}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The headers test the release's version, __FreeBSD_version, which a whole
# FreeBSD tree defines in sys/param.h and osreldate.h and this one leaves to
# the compiler. libc++'s headers come in place of any C++ library clang finds
# for the build machine.
set(vex_freebsd_flags "-D__FreeBSD_version=1400097")
set(CMAKE_C_FLAGS_INIT "${vex_freebsd_flags}")
set(CMAKE_CXX_FLAGS_INIT "${vex_freebsd_flags} -nostdinc++ -isystem ${VEX_FREEBSD_LIBCXX}")

# No check may need a link: without a C library there is none.
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)

# What the build cannot ask without running or linking a FreeBSD program,
# answered here for FreeBSD; a -D on the command line still wins.
# FreeBSD's vfork lends the child the parent's memory and suspends the
# parent until the child has exec'd or exited.
set(VEX_CROSS_VFORK_SHARES_MEMORY ON CACHE STRING
  "cross builds: ON when the target's vfork shares the parent's memory")
# musl is a Linux C library.
set(VEX_MUSL OFF CACHE STRING "link the static programs against musl: AUTO, ON or OFF")
