# One place for the language level, warnings and sanitizers of every target.

set(VEX_WARNINGS -Wall -Wextra -Wpedantic)
if(VEX_WERROR)
  list(APPEND VEX_WARNINGS -Werror)
endif()

if(VEX_SANITIZE)
  set(VEX_SANITIZER_FLAGS -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  add_compile_options(${VEX_SANITIZER_FLAGS})
  add_link_options(${VEX_SANITIZER_FLAGS})
endif()

# vex_defaults(target [PRODUCT])
# PRODUCT marks code that ships in the programs: no exceptions, no RTTI.
function(vex_defaults target)
  cmake_parse_arguments(ARG "PRODUCT" "" "" ${ARGN})
  target_compile_features(${target} PUBLIC cxx_std_20)
  set_target_properties(${target} PROPERTIES CXX_EXTENSIONS OFF)
  target_compile_options(${target} PRIVATE ${VEX_WARNINGS})
  if(ARG_PRODUCT)
    target_compile_options(${target} PRIVATE -fno-exceptions -fno-rtti)
  endif()
endfunction()
