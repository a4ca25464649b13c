# SPDX-License-Identifier: MIT
# The C libraries the product is compiled against, and what each host offers.
#
# Two C libraries can be in play in one build tree:
#   - the compiler's own (glibc on Debian): the libraries as the tests and
#     the benchmarks link them, and the programs when musl is not used;
#   - musl, when its headers, start files and static library are installed
#     (Debian's musl-dev): the three static programs link against it, through
#     "_musl" copies of the product libraries.
# The project's own g++ compiles both. For musl it is told to leave out the
# system's include folders and start files and is given musl's instead; the
# C++ library's headers are used as they are (templates and inline code only:
# the programs take nothing from the libstdc++ runtime).
#
# Host checks: each host-specific call the product makes is checked once per
# C library, and its result reaches the code as VEX_HAVE_<NAME>, 0 or 1, a
# private compile definition of each product library and of its musl copy
# (vex_libc_variants below). The code keeps a portable path beside each. The
# definitions stay private: the installed libraries' headers do not use them.

include(CheckCXXSourceCompiles)

# libstdc++'s configuration header was generated for glibc and tests the glibc
# version with __GLIBC_PREREQ, which musl does not define. This header, put in
# front of every musl compile, answers "no glibc" to every such test. It is
# the one place that papers over the difference.
set(VEX_MUSL_CXX_SHIM "${CMAKE_CURRENT_LIST_DIR}/libstdcxx-on-musl.h")

# The product's host checks: for each name in VEX_HOST_CHECKS, the program
# VEX_HOST_CHECK_<NAME> must build for VEX_HAVE_<NAME> to be 1. (The programs
# live in variables of their own: their semicolons would split a list.)
set(VEX_HOST_CHECKS STRERRORDESC_NP SYS_ERRLIST PIPE2 F_DUPFD_CLOEXEC PR_SET_PDEATHSIG
  PROCCTL_PDEATHSIG MKOSTEMPS PIDFD OPENAT2)
set(VEX_HOST_CHECK_STRERRORDESC_NP "#include <string.h>
int main() { return strerrordesc_np(1) == nullptr; }")
set(VEX_HOST_CHECK_SYS_ERRLIST "#include <stdio.h>
#include <stdlib.h>
#include <errno.h>
int main() { return sys_nerr > 1 && sys_errlist[1] != nullptr ? 0 : 1; }")
set(VEX_HOST_CHECK_PIPE2 "#include <fcntl.h>
#include <unistd.h>
int main() { int fd[2]; return pipe2(fd, O_CLOEXEC); }")
set(VEX_HOST_CHECK_F_DUPFD_CLOEXEC "#include <fcntl.h>
int main() { return fcntl(0, F_DUPFD_CLOEXEC, 3); }")
set(VEX_HOST_CHECK_PR_SET_PDEATHSIG "#include <signal.h>
#include <sys/prctl.h>
int main() { return prctl(PR_SET_PDEATHSIG, SIGKILL); }")
set(VEX_HOST_CHECK_PROCCTL_PDEATHSIG "#include <signal.h>
#include <sys/procctl.h>
int main() { int sig = SIGKILL; return procctl(P_PID, 0, PROC_PDEATHSIG_CTL, &sig); }")

set(VEX_HOST_CHECK_MKOSTEMPS "#include <fcntl.h>
#include <stdlib.h>
int main() { char name[] = \"/tmp/vexXXXXXX\"; return mkostemps(name, 0, O_CLOEXEC) < 0; }")
set(VEX_HOST_CHECK_PIDFD "#include <sys/syscall.h>
#include <unistd.h>
int main() {
  long calls[] = {SYS_pidfd_open, SYS_pidfd_send_signal, SYS_waitid};
  return syscall(calls[0], getpid(), 0) < 0;
}")

set(VEX_HOST_CHECK_OPENAT2 "#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>
int main() { return syscall(SYS_openat2, AT_FDCWD, \"/\", nullptr, 0) < 0; }")

# Whether vfork lends the child the parent's memory and suspends the parent
# until the child has exec'd or exited, so that the child can leave its
# failure record there: the child writes after many system calls, and the
# parent must see the write as soon as vfork returns. A property of the
# kernel, checked once by running the program. In a cross build
# VEX_CROSS_VFORK_SHARES_MEMORY, when set, gives the target's answer;
# without it the check runs under the emulator, whose answer is its own, not
# the target's (docs/design.md), or, without one, the answer is no, and the
# record travels over a pipe. VEX_EXEC_REPORT=PIPE asks for the pipe
# whatever the check says.
set(VEX_VFORK_CHECK "#include <unistd.h>
int main() {
  volatile int seen = 0;
  pid_t pid = vfork();
  if (pid == 0) {
    for (int i = 0; i < 1000; ++i)
      getppid();
    seen = 1;
    _exit(0);
  }
  return pid > 0 && seen == 1 ? 0 : 1;
}")
if(VEX_EXEC_REPORT STREQUAL "PIPE")
  set(VEX_VFORK_SHARES_MEMORY 0)
elseif(CMAKE_CROSSCOMPILING AND (NOT VEX_CROSS_VFORK_SHARES_MEMORY STREQUAL ""
    OR NOT CMAKE_CROSSCOMPILING_EMULATOR))
  if(VEX_CROSS_VFORK_SHARES_MEMORY)
    set(VEX_VFORK_SHARES_MEMORY 1)
  else()
    set(VEX_VFORK_SHARES_MEMORY 0)
  endif()
else()
  include(CheckCXXSourceRuns)
  set(CMAKE_REQUIRED_QUIET ON)
  check_cxx_source_runs("${VEX_VFORK_CHECK}" VEX_VFORK_SHARES_MEMORY_RUN)
  unset(CMAKE_REQUIRED_QUIET)
  if(VEX_VFORK_SHARES_MEMORY_RUN)
    set(VEX_VFORK_SHARES_MEMORY 1)
  else()
    set(VEX_VFORK_SHARES_MEMORY 0)
  endif()
endif()

# A child made with clone3 (pipeline/calls_linux_internal.h): Linux on
# x86-64, written in a few lines of assembly, where vfork shares memory (the
# failure record comes back through it); not under the sanitizers, which do
# not follow a child onto a stack of its own. A kernel before 5.5 refuses it
# at run time, and the child is made with vfork.
set(VEX_HAVE_CLONE_CHILD 0)
if(CMAKE_SYSTEM_NAME STREQUAL "Linux" AND CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64)$"
    AND VEX_VFORK_SHARES_MEMORY AND NOT VEX_SANITIZE AND VEX_LINUX_FAST_PATHS)
  set(VEX_HAVE_CLONE_CHILD 1)
endif()

# vex_host_checks(out_var prefix label): runs the checks with the CMAKE_REQUIRED_*
# settings in force and sets out_var to the list of VEX_HAVE_<NAME>=0|1.
# The results are cached as <prefix>_HAVE_<NAME>.
function(vex_host_checks out_var prefix label)
  set(CMAKE_REQUIRED_QUIET ON)
  set(defs "")
  # Linux's own fast paths, which VEX_LINUX_FAST_PATHS=OFF leaves out so that
  # the paths of other POSIX hosts are built and tested here.
  set(linux_only PR_SET_PDEATHSIG PIDFD OPENAT2)
  foreach(name ${VEX_HOST_CHECKS})
    check_cxx_source_compiles("${VEX_HOST_CHECK_${name}}" ${prefix}_HAVE_${name})
    if(NOT VEX_LINUX_FAST_PATHS AND name IN_LIST linux_only)
      list(APPEND defs VEX_HAVE_${name}=0)
    elseif(${prefix}_HAVE_${name})
      list(APPEND defs VEX_HAVE_${name}=1)
    else()
      list(APPEND defs VEX_HAVE_${name}=0)
    endif()
  endforeach()
  # "/proc/self/status" belongs to the kernel, not to the C library: Linux's
  # lists the caught signals on its SigCgt line.
  set(status 0)
  if(CMAKE_SYSTEM_NAME STREQUAL "Linux" AND VEX_LINUX_FAST_PATHS)
    set(status 1)
    if(NOT CMAKE_CROSSCOMPILING AND EXISTS /proc/self/status)
      file(STRINGS /proc/self/status caught REGEX "^SigCgt:")
      if(NOT caught)
        set(status 0)
      endif()
    endif()
  endif()
  # Paths of the host's own: on Windows the backslash separates directories
  # as "/" does, and ";" separates the entries of PATH.
  set(dos_paths 0)
  if(WIN32)
    set(dos_paths 1)
  endif()
  list(APPEND defs VEX_HAVE_PROC_SELF_STATUS=${status}
    VEX_VFORK_SHARES_MEMORY=${VEX_VFORK_SHARES_MEMORY} VEX_DOS_PATHS=${dos_paths}
    VEX_HAVE_CLONE_CHILD=${VEX_HAVE_CLONE_CHILD})
  list(JOIN defs " " summary)
  message(STATUS "Host calls, ${label}: ${summary}")
  set(${out_var} ${defs} PARENT_SCOPE)
endfunction()

# The compiler's own C library.
set(CMAKE_REQUIRED_FLAGS "-std=c++20")
vex_host_checks(VEX_LIBC_DEFINITIONS VEX_LIBC "the compiler's C library")
unset(CMAKE_REQUIRED_FLAGS)
# Whether the library holds its children by process descriptor, reads the
# handled signals from /proc, and can ask for a child to be signalled when
# its parent ends: the tests' expectations differ.
set(VEX_HAVE_PIDFD 0)
if("VEX_HAVE_PIDFD=1" IN_LIST VEX_LIBC_DEFINITIONS)
  set(VEX_HAVE_PIDFD 1)
endif()
set(VEX_HAVE_PROC_SELF_STATUS 0)
if("VEX_HAVE_PROC_SELF_STATUS=1" IN_LIST VEX_LIBC_DEFINITIONS)
  set(VEX_HAVE_PROC_SELF_STATUS 1)
endif()
set(VEX_HAVE_PARENT_DEATH 0)
if("VEX_HAVE_PR_SET_PDEATHSIG=1" IN_LIST VEX_LIBC_DEFINITIONS OR
    "VEX_HAVE_PROCCTL_PDEATHSIG=1" IN_LIST VEX_LIBC_DEFINITIONS)
  set(VEX_HAVE_PARENT_DEATH 1)
endif()

# musl: with VEX_MUSL=AUTO used when the programs link static, the compiler
# is g++ and musl's files are there; otherwise the programs stay on the
# compiler's C library, and configuring says why. VEX_MUSL=ON turns that
# reason into an error, VEX_MUSL=OFF asks for no musl.
string(TOUPPER "${VEX_MUSL}" musl_mode)
if(NOT musl_mode MATCHES "^(AUTO|ON|OFF)$")
  message(FATAL_ERROR "VEX_MUSL is AUTO, ON or OFF, not \"${VEX_MUSL}\"")
endif()
# vex_no_musl(level link reason): the programs stay on the compiler's C
# library, linked as `link` says; configuring says why, at `level`, or fails
# with VEX_MUSL=ON.
macro(vex_no_musl level link reason)
  set(VEX_USE_MUSL OFF)
  if(musl_mode STREQUAL "ON")
    message(FATAL_ERROR "VEX_MUSL=ON, but the programs cannot be linked against musl: ${reason}")
  endif()
  message(${level} "C library of the programs: the compiler's own, ${link} (${reason})")
endmacro()

set(VEX_USE_MUSL OFF)
set(musl_files "${VEX_MUSL_INCLUDE_DIR}/stdlib.h" "${VEX_MUSL_LIB_DIR}/crt1.o"
  "${VEX_MUSL_LIB_DIR}/crti.o" "${VEX_MUSL_LIB_DIR}/crtn.o" "${VEX_MUSL_LIB_DIR}/libc.a")
set(musl_missing "")
foreach(f ${musl_files})
  if(NOT EXISTS "${f}")
    list(APPEND musl_missing "${f}")
  endif()
endforeach()
if(WIN32)
  message(STATUS "C library of the programs: the Microsoft C runtime of mingw-w64")
elseif(musl_mode STREQUAL "OFF")
  message(STATUS "C library of the programs: the compiler's own (VEX_MUSL=OFF)")
elseif(NOT VEX_STATIC OR VEX_SANITIZE)
  vex_no_musl(STATUS "linked dynamically" "musl needs VEX_STATIC=ON and VEX_SANITIZE=OFF")
elseif(NOT CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  vex_no_musl(STATUS static "musl is built with g++ only")
elseif(musl_missing)
  list(JOIN musl_missing ", " missing_text)
  vex_no_musl(NOTICE static
    "musl not found: ${missing_text}; install musl-dev, or run scripts/deps.sh")
else()
  set(VEX_USE_MUSL ON)
endif()

if(VEX_USE_MUSL)
  # The C++ library's header folders are the compiler's implicit ones that
  # belong to it; the compiler's own folder (stddef.h, stdarg.h, intrinsics)
  # comes after musl's, as for the C library it was built with.
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=include
    OUTPUT_VARIABLE compiler_include OUTPUT_STRIP_TRAILING_WHITESPACE)
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-libgcc-file-name
    OUTPUT_VARIABLE libgcc OUTPUT_STRIP_TRAILING_WHITESPACE)
  # Each "-isystem DIR" pair is one SHELL: item, which CMake keeps whole and
  # in order.
  set(musl_cxx_flags -nostdinc)
  foreach(dir ${CMAKE_CXX_IMPLICIT_INCLUDE_DIRECTORIES})
    if(dir MATCHES "/c\\+\\+/")
      list(APPEND musl_cxx_flags "SHELL:-isystem ${dir}")
    endif()
  endforeach()
  list(APPEND musl_cxx_flags "SHELL:-isystem ${VEX_MUSL_INCLUDE_DIR}"
    "SHELL:-isystem ${compiler_include}" "SHELL:-include ${VEX_MUSL_CXX_SHIM}")
  # Start files before the objects (link options), the C library and the
  # compiler's support library after them (link items), crtn.o last. The
  # support library calls back into the C library, which therefore comes
  # once more after it (docs/programs.md).
  # The programs' layout is chosen for the pages a run faults in, a few
  # dozen microseconds each (bench/startup.sh): no read-only-after-relocation
  # segment, which musl's static start-up never protects and whose page
  # alignment split the few bytes of data over two pages; and the headers,
  # code and read-only data in one segment, so that the first fault in the
  # code maps them all and the data starts on a page of its own, with room
  # for a run's allocations. The price is that the read-only data of these
  # small static programs is executable too (docs/programs.md).
  set(musl_start -static -nostdlib -Wl,-z,norelro -Wl,-z,noseparate-code
    ${VEX_MUSL_LIB_DIR}/crt1.o ${VEX_MUSL_LIB_DIR}/crti.o)
  set(musl_end ${VEX_MUSL_LIB_DIR}/libc.a ${libgcc} ${VEX_MUSL_LIB_DIR}/libc.a
    ${VEX_MUSL_LIB_DIR}/crtn.o)

  list(JOIN musl_cxx_flags " " CMAKE_REQUIRED_FLAGS)
  string(REPLACE "SHELL:" "" CMAKE_REQUIRED_FLAGS "${CMAKE_REQUIRED_FLAGS}")
  string(PREPEND CMAKE_REQUIRED_FLAGS "-std=c++20 ")
  set(CMAKE_REQUIRED_LINK_OPTIONS ${musl_start})
  set(CMAKE_REQUIRED_LIBRARIES ${musl_end})
  # The test program makes a pointer-sized compare-exchange, as the
  # temporary-file code does: a call into the support library on some
  # machines, which then needs the C library in its turn.
  check_cxx_source_compiles("#include <cstdio>
static char *chosen = nullptr;
int main() {
  static char text[] = \"\";
  char *expected = nullptr;
  if (!__atomic_compare_exchange_n(&chosen, &expected, +text, /*weak=*/false, __ATOMIC_ACQ_REL,
                                   __ATOMIC_ACQUIRE))
    return 1;
  return std::puts(__atomic_load_n(&chosen, __ATOMIC_ACQUIRE)) < 0;
}" VEX_MUSL_WORKS)
  if(VEX_MUSL_WORKS)
    vex_host_checks(VEX_MUSL_DEFINITIONS VEX_MUSL "musl")
  endif()
  unset(CMAKE_REQUIRED_FLAGS)
  unset(CMAKE_REQUIRED_LINK_OPTIONS)
  unset(CMAKE_REQUIRED_LIBRARIES)

  if(VEX_MUSL_WORKS)
    message(STATUS "C library of the programs: musl, static (${VEX_MUSL_LIB_DIR})")
    add_library(vex_libc_musl INTERFACE)
    target_compile_options(vex_libc_musl INTERFACE ${musl_cxx_flags})
    target_link_options(vex_libc_musl INTERFACE ${musl_start})
    target_link_libraries(vex_libc_musl INTERFACE ${musl_end})
  else()
    vex_no_musl(NOTICE static
      "a test program against musl did not build; see CMakeFiles/CMakeError.log")
  endif()
endif()

# vex_libc_variants(target...): gives each product library the host checks
# of the compiler's C library and, with musl in use, a copy "<target>_musl"
# (vex_library_copy) compiled and linked against musl with musl's host
# checks. Name the libraries in the order of their dependencies.
function(vex_libc_variants)
  foreach(target ${ARGN})
    target_compile_definitions(${target} PRIVATE ${VEX_LIBC_DEFINITIONS})
    if(VEX_USE_MUSL)
      vex_library_copy(${target} _musl)
      target_compile_definitions(${target}_musl PRIVATE ${VEX_MUSL_DEFINITIONS})
      target_link_libraries(${target}_musl PUBLIC vex_libc_musl)
    endif()
  endforeach()
endfunction()
