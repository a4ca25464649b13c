# SPDX-License-Identifier: MIT
# Packages: `cpack` in the build folder makes
#   vex-VERSION-Linux.tar.gz  the relocatable installation (programs, manual
#                             pages, copyright, libraries), to unpack anywhere
#   vex_VERSION_ARCH.deb      the programs, their manual pages, the copyright
#                             file and a changelog, under /usr
# and for Windows hosts
#   vex-VERSION-Windows.zip   the relocatable installation, as the tarball
# Every file in them carries the time of the sources (SOURCE_DATE_EPOCH when
# set, else the last commit's time, else a fixed date), never the build's.

set(CPACK_PACKAGE_NAME vex)
set(CPACK_PACKAGE_VENDOR "The vex developers")
# The MIT licence; both packages carry it as share/doc/vex/copyright, in
# Debian's machine-readable form (cmake/package/copyright, "License: Expat").
set(CPACK_RESOURCE_FILE_LICENSE "${PROJECT_SOURCE_DIR}/LICENSE")
set(CPACK_PACKAGE_CONTACT "vex developers <maintainers@users.noreply.c-seed-945bfb32.example>")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
  "wrappers that run a cross toolchain's ar, nm and ranlib with its plug-in")
set(CPACK_PACKAGE_DESCRIPTION
  "vex-ar, vex-nm and vex-ranlib find the plug-in ${CONFIG_PLUGIN} and the
real tool of the ${CONFIG_TARGET} toolchain, even when
the installation has been moved, and run the tool with the plug-in in
front of the user's arguments.")
if(WIN32)
  set(CPACK_GENERATOR ZIP)
else()
  set(CPACK_GENERATOR TGZ DEB)
endif()
set(CPACK_SOURCE_GENERATOR "")
set(CPACK_PACKAGE_FILE_NAME "vex-${PROJECT_VERSION}-${CMAKE_SYSTEM_NAME}")
set(CPACK_THREADS 1)

# The archive generators compress with no time or name in the gzip header
# only in newer CMake releases; the time stamps of the files come from the
# pre-build script below in every release.
if(DEFINED ENV{SOURCE_DATE_EPOCH})
  set(VEX_SOURCE_DATE "$ENV{SOURCE_DATE_EPOCH}")
else()
  execute_process(COMMAND git -C "${PROJECT_SOURCE_DIR}" log -1 --format=%ct
    OUTPUT_VARIABLE VEX_SOURCE_DATE OUTPUT_STRIP_TRAILING_WHITESPACE
    RESULT_VARIABLE git_status ERROR_QUIET)
  if(NOT git_status EQUAL 0 OR VEX_SOURCE_DATE STREQUAL "")
    set(VEX_SOURCE_DATE 1767225600) # 2026-01-01, for a tree without history
  endif()
endif()
set(CPACK_PRE_BUILD_SCRIPTS "${PROJECT_SOURCE_DIR}/cmake/package/source_date.cmake")
set(CPACK_PROJECT_CONFIG_FILE "${PROJECT_BINARY_DIR}/vex-cpack-options.cmake")
configure_file("${PROJECT_SOURCE_DIR}/cmake/package/cpack-options.cmake.in"
  "${PROJECT_BINARY_DIR}/vex-cpack-options.cmake" @ONLY)

# The .deb. The programs are linked statically by default, so the package
# depends on nothing; a dynamic build (VEX_STATIC=OFF) asks dpkg-shlibdeps.
set(CPACK_DEBIAN_PACKAGE_NAME vex)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION devel)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
if(NOT VEX_STATIC OR VEX_SANITIZE)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
endif()

configure_file("${PROJECT_SOURCE_DIR}/cmake/package/changelog.in"
  "${PROJECT_BINARY_DIR}/changelog" @ONLY)

include(CPack)
