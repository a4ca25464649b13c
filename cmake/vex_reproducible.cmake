# SPDX-License-Identifier: MIT
# Reproducible objects: the source and build folders' paths are mapped away in
# everything the compiler writes (debug information, __FILE__, assertion
# texts), so two builds of one commit in two folders give the same bytes.
# Nothing here sets a time stamp; the packages take theirs from the sources
# (vex_package.cmake).
#
# The compiler tries the last matching map first, so the build folder, which may lie
# inside the source folder, comes second.
add_compile_options(
  "-ffile-prefix-map=${PROJECT_SOURCE_DIR}=."
  "-ffile-prefix-map=${PROJECT_BINARY_DIR}=build")

# Windows programs without the link's time in their header, which the
# mingw-w64 linker puts there by default.
if(WIN32)
  add_link_options(LINKER:--no-insert-timestamp)
endif()

# Static libraries without member dates, owners or modes, whatever the
# archiver's own default.
foreach(lang C CXX)
  set(CMAKE_${lang}_ARCHIVE_CREATE "<CMAKE_AR> qcD <TARGET> <LINK_FLAGS> <OBJECTS>")
  set(CMAKE_${lang}_ARCHIVE_APPEND "<CMAKE_AR> qD <TARGET> <LINK_FLAGS> <OBJECTS>")
  set(CMAKE_${lang}_ARCHIVE_FINISH "<CMAKE_RANLIB> -D <TARGET>")
endforeach()
