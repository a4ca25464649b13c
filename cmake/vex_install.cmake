# SPDX-License-Identifier: MIT
# What `cmake --install` puts where, in components:
#   programs   bin/vex-ar, vex-nm, vex-ranlib (stripped) and the copyright file
#   manual     their manual pages
#   libraries  the three static libraries, their public headers under
#              include/vex/, a CMake package (find_package(vex CONFIG):
#              vex::support, vex::search, vex::pipeline) and vex.pc
#   debug      (only on request) the programs' debug information, as
#              bin/.debug/PROGRAM.debug, where a debugger looks for it
#   debian     (only on request) what the .deb adds: compressed manual pages
#              and a changelog
# The build tree keeps the unstripped programs.

include(GNUInstallDirs)

set(VEX_INSTALL_INCLUDEDIR "${CMAKE_INSTALL_INCLUDEDIR}/vex")
set(VEX_INSTALL_CMAKEDIR "${CMAKE_INSTALL_LIBDIR}/cmake/vex")
set(VEX_INSTALL_PKGCONFIGDIR "${CMAKE_INSTALL_LIBDIR}/pkgconfig")

# vex_install_program(target): installs the program stripped, and makes the
# separate debug file that the stripped copy names by a debug link.
function(vex_install_program target)
  set(dir "${CMAKE_CURRENT_BINARY_DIR}/installed")
  set(file "${target}${CMAKE_EXECUTABLE_SUFFIX}")
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -E make_directory "${dir}"
    COMMAND ${CMAKE_OBJCOPY} --only-keep-debug "$<TARGET_FILE:${target}>" "${dir}/${target}.debug"
    COMMAND ${CMAKE_OBJCOPY} --strip-all "--add-gnu-debuglink=${dir}/${target}.debug"
            "$<TARGET_FILE:${target}>" "${dir}/${file}"
    VERBATIM)
  install(PROGRAMS "${dir}/${file}" DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT programs)
  install(FILES "${dir}/${target}.debug" DESTINATION ${CMAKE_INSTALL_BINDIR}/.debug
          COMPONENT debug EXCLUDE_FROM_ALL)
endfunction()

# vex_install_manual(page): installs a manual page of section 1, and for the
# .deb a copy compressed without a name or date in its header.
function(vex_install_manual page)
  get_filename_component(name "${page}" NAME)
  install(FILES "${page}" DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT manual)
  add_custom_command(OUTPUT "${page}.gz"
    COMMAND gzip -n -9 -c "${page}" > "${page}.gz"
    DEPENDS "${page}" VERBATIM)
  add_custom_target(vex_gzip_${name} ALL DEPENDS "${page}.gz")
  install(FILES "${page}.gz" DESTINATION ${CMAKE_INSTALL_MANDIR}/man1
          COMPONENT debian EXCLUDE_FROM_ALL)
endfunction()

# Public headers, by library, relative to the source folder. A header
# generated into the build folder joins its library's list with
# vex_public_headers(library BASE_DIRS ${PROJECT_BINARY_DIR} FILES ...).
# A header named *_internal.h is the library's own and is refused here.
function(vex_public_headers library)
  cmake_parse_arguments(ARG "" "" "BASE_DIRS;FILES" ${ARGN})
  foreach(file ${ARG_FILES})
    if(file MATCHES "_internal\\.h$")
      message(FATAL_ERROR "${file} is internal to its library and is not installed")
    endif()
  endforeach()
  if(NOT ARG_BASE_DIRS)
    set(ARG_BASE_DIRS "${PROJECT_SOURCE_DIR}")
  endif()
  target_sources(${library} PUBLIC FILE_SET HEADERS BASE_DIRS ${ARG_BASE_DIRS} FILES ${ARG_FILES})
endfunction()

# The rest of the installation: the copyright file, what the .deb adds, and
# the libraries as a product. Called at the end of the top level, when every
# target exists.
function(vex_install_rest)
  install(FILES "${PROJECT_SOURCE_DIR}/cmake/package/copyright"
          DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT programs)
  # The .deb's changelog, and the note that its programs are static on purpose.
  add_custom_command(OUTPUT "${PROJECT_BINARY_DIR}/changelog.gz"
    COMMAND gzip -n -9 -c "${PROJECT_BINARY_DIR}/changelog" > "${PROJECT_BINARY_DIR}/changelog.gz"
    DEPENDS "${PROJECT_BINARY_DIR}/changelog" VERBATIM)
  add_custom_target(vex_gzip_changelog ALL DEPENDS "${PROJECT_BINARY_DIR}/changelog.gz")
  install(FILES "${PROJECT_BINARY_DIR}/changelog.gz"
          DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT debian EXCLUDE_FROM_ALL)
  if(VEX_STATIC AND NOT VEX_SANITIZE)
    install(FILES "${PROJECT_SOURCE_DIR}/cmake/package/lintian-overrides"
            DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides RENAME vex
            COMPONENT debian EXCLUDE_FROM_ALL)
  endif()

  if(NOT VEX_INSTALL_LIBRARIES)
    return()
  endif()

  vex_public_headers(vex_support FILES support/alloc.h support/env.h support/error_text.h
                     support/join.h)
  if(WIN32)
    vex_public_headers(vex_support FILES support/wide.h)
  endif()
  vex_public_headers(vex_search FILES search/search_list.h search/relocate.h)
  vex_public_headers(vex_pipeline FILES pipeline/command_line.h pipeline/pex.h
                     pipeline/pex_backend.h pipeline/temp_file.h)
  if(WIN32)
    vex_public_headers(vex_pipeline FILES pipeline/windows_backend.h)
  else()
    vex_public_headers(vex_pipeline FILES pipeline/posix_backend.h)
  endif()

  set(libraries vex_support vex_search vex_pipeline)
  foreach(library ${libraries})
    string(REPLACE "vex_" "" short ${library})
    # The folders' own include directory is for the build only; installed,
    # the headers' directory takes its place.
    set_target_properties(${library} PROPERTIES
      EXPORT_NAME ${short}
      INTERFACE_INCLUDE_DIRECTORIES "$<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}>")
    add_library(vex::${short} ALIAS ${library})
  endforeach()
  install(TARGETS ${libraries} EXPORT vex-targets
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT libraries
    FILE_SET HEADERS DESTINATION ${VEX_INSTALL_INCLUDEDIR} COMPONENT libraries
    INCLUDES DESTINATION ${VEX_INSTALL_INCLUDEDIR})
  install(EXPORT vex-targets NAMESPACE vex:: DESTINATION ${VEX_INSTALL_CMAKEDIR}
          COMPONENT libraries)

  include(CMakePackageConfigHelpers)
  write_basic_package_version_file("${PROJECT_BINARY_DIR}/vex-config-version.cmake"
    VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
  install(FILES "${PROJECT_SOURCE_DIR}/cmake/package/vex-config.cmake"
          "${PROJECT_BINARY_DIR}/vex-config-version.cmake"
          DESTINATION ${VEX_INSTALL_CMAKEDIR} COMPONENT libraries)

  # vex.pc finds the installation from its own place, so the tree can move.
  file(RELATIVE_PATH VEX_PC_PREFIX "/root/${VEX_INSTALL_PKGCONFIGDIR}" "/root")
  set(VEX_PC_PREFIX "\${pcfiledir}/${VEX_PC_PREFIX}")
  configure_file("${PROJECT_SOURCE_DIR}/cmake/package/vex.pc.in" "${PROJECT_BINARY_DIR}/vex.pc"
                 @ONLY)
  install(FILES "${PROJECT_BINARY_DIR}/vex.pc" DESTINATION ${VEX_INSTALL_PKGCONFIGDIR}
          COMPONENT libraries)
endfunction()
