// SPDX-License-Identifier: MIT
/* Put in front of every file compiled against musl (cmake/libc.cmake).
 *
 * The C++ library's configuration header (bits/os_defines.h) was generated
 * for glibc and asks for the glibc version with __GLIBC_PREREQ(major, minor)
 * in #if lines; musl defines no such macro, so those lines would not parse.
 * Defined as 0 here, every such test reads "not this glibc", which is the
 * truth: the settings they guard (gets, thread ids, weak thread symbols)
 * concern nothing the programs use. */
#ifndef __GLIBC_PREREQ
#define __GLIBC_PREREQ(major, minor) 0
#endif
