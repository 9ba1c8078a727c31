# Syntax-only compiles of the Windows backends with the MinGW-w64 cross compiler, so that code
# under _WIN32 is checked on Linux.

find_program(VOVERE_MINGW_CXX NAMES x86_64-w64-mingw32-g++-posix)

# vovere_windows_syntax_check(<name> FILES <files...> [HEADERS <folders...>])
# Adds the test windows_syntax_<name>: each file (relative to the calling folder) compiled as a
# Windows build would, syntax only, against src/ and the named header folders of the system
# (e.g. fmt, nlohmann), which are made visible one by one (never the whole /usr/include).
# Nothing is added when the compiler is not installed or the tests are off.
function(vovere_windows_syntax_check name)
  cmake_parse_arguments(ARG "" "" "FILES;HEADERS" ${ARGN})
  if(NOT VOVERE_MINGW_CXX OR NOT VOVERE_TESTS)
    return()
  endif()
  set(headers ${CMAKE_BINARY_DIR}/windows-syntax-headers/${name})
  file(MAKE_DIRECTORY ${headers})
  foreach(folder IN LISTS ARG_HEADERS)
    file(CREATE_LINK /usr/include/${folder} ${headers}/${folder} SYMBOLIC)
  endforeach()
  set(paths)
  foreach(file IN LISTS ARG_FILES)
    get_filename_component(path ${file} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
    list(APPEND paths ${path})
  endforeach()
  set(command ${VOVERE_MINGW_CXX} -std=c++23 -fsyntax-only -Wall -Wextra -Werror
              -I${PROJECT_SOURCE_DIR}/src -isystem ${headers} ${paths})
  list(JOIN command "\" \"" quoted)
  # Tests are enabled at the top level after src/ is read: the test is added there, at its end
  # (the values are put in now; a deferred call would read the variables too late).
  cmake_language(EVAL CODE "cmake_language(DEFER DIRECTORY \"${PROJECT_SOURCE_DIR}\" CALL add_test NAME windows_syntax_${name} COMMAND \"${quoted}\")")
endfunction()
