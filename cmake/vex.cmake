# SPDX-License-Identifier: MIT
# One place for the language level, warnings and sanitizers of every target.

set(VEX_WARNINGS -Wall -Wextra -Wpedantic)
if(VEX_WERROR)
  list(APPEND VEX_WARNINGS -Werror)
endif()

if(VEX_SANITIZE)
  set(VEX_SANITIZER_FLAGS -fsanitize=address,undefined -fno-sanitize-recover=undefined
    -fno-omit-frame-pointer)
  add_compile_options(${VEX_SANITIZER_FLAGS})
  add_link_options(${VEX_SANITIZER_FLAGS})
endif()

# The product's calls into shared libraries are bound when it is loaded,
# never lazily on a first call: a lazy binding runs the dynamic linker (and
# any audit module) on the caller's stack, in the middle of a start, and in
# the child below it. ELF hosts only; the programs, linked static, are the
# same either way.
set(VEX_PRODUCT_FLAGS "")
if(NOT WIN32)
  list(APPEND VEX_PRODUCT_FLAGS -fno-plt)
endif()

# vex_defaults(target [PRODUCT])
# PRODUCT marks code that ships in the programs: no exceptions, no RTTI.
function(vex_defaults target)
  cmake_parse_arguments(ARG "PRODUCT" "" "" ${ARGN})
  target_compile_features(${target} PUBLIC cxx_std_20)
  set_target_properties(${target} PROPERTIES CXX_EXTENSIONS OFF)
  target_compile_options(${target} PRIVATE ${VEX_WARNINGS})
  if(ARG_PRODUCT)
    target_compile_options(${target} PRIVATE -fno-exceptions -fno-rtti ${VEX_PRODUCT_FLAGS})
  endif()
endfunction()

# vex_library_copy(target suffix): a static library "<target><suffix>" built
# from the sources of the product library `target`, with the product's
# settings, linking the copies "<dep><suffix>" of the product libraries it
# depends on (make those first). The copy has no compile definitions or
# options of the original: the caller adds what it is built for. A source
# added to the original is in every copy, with its own compile options.
function(vex_library_copy target suffix)
  get_target_property(dir ${target} SOURCE_DIR)
  get_target_property(sources ${target} SOURCES)
  list(TRANSFORM sources PREPEND "${dir}/" REGEX "^[^/]")
  add_library(${target}${suffix} STATIC ${sources})
  # A source's own compile options, set in the original's folder, hold in
  # the copy too.
  foreach(source ${sources})
    get_source_file_property(options ${source} DIRECTORY ${dir} COMPILE_OPTIONS)
    if(options)
      set_source_files_properties(${source} PROPERTIES COMPILE_OPTIONS "${options}")
    endif()
  endforeach()
  target_include_directories(${target}${suffix} PUBLIC ${PROJECT_SOURCE_DIR})
  vex_defaults(${target}${suffix} PRODUCT)
  get_target_property(deps ${target} LINK_LIBRARIES)
  foreach(dep ${deps})
    if(TARGET ${dep}${suffix})
      target_link_libraries(${target}${suffix} PUBLIC ${dep}${suffix})
    endif()
  endforeach()
endfunction()
