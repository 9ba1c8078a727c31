# Shared compile flags and the helpers that give every folder of src/ one static library.

add_library(vovere_flags INTERFACE)
target_compile_options(vovere_flags INTERFACE -Wall -Wextra -Wpedantic)
if(VOVERE_WERROR)
  target_compile_options(vovere_flags INTERFACE -Werror)
endif()
if(VOVERE_SANITIZE)
  target_compile_options(vovere_flags INTERFACE -fsanitize=address,undefined -fno-omit-frame-pointer
                                                -fno-sanitize-recover=undefined)
  target_link_options(vovere_flags INTERFACE -fsanitize=address,undefined)
  # Line tables are all the sanitizers' reports need. Position-dependent executables carry no
  # dynamic relocations for the sanitizers' metadata, a third of each binary otherwise.
  target_compile_options(vovere_flags INTERFACE -g1)
  target_link_options(vovere_flags INTERFACE -no-pie)
endif()
if(VOVERE_FUZZ)
  # clang 16 reports concepts as incomplete, which hides libstdc++'s <expected>; its concepts
  # support is enough for that header.
  target_compile_options(vovere_flags INTERFACE -fsanitize=fuzzer-no-link,address,undefined
                                                -U__cpp_concepts -D__cpp_concepts=202002L
                                                -Wno-builtin-macro-redefined)
  target_link_options(vovere_flags INTERFACE -fsanitize=address,undefined)
endif()

# vovere_library(<folder> [DEPS targets...])
# Builds every .cpp below src/<folder> into the static library vovere_<folder>.
function(vovere_library name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  add_library(vovere_${name} STATIC ${sources})
  target_include_directories(vovere_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(vovere_${name} PUBLIC vovere_flags ${ARG_DEPS})
  set_property(GLOBAL APPEND PROPERTY VOVERE_LIBRARIES vovere_${name})
endfunction()

include(${CMAKE_CURRENT_LIST_DIR}/windows_syntax.cmake)
