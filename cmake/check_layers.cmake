# cmake -DSRC=<src> -DFOLDERS=<folder,...> -P check_layers.cmake
# The layering of src/: a folder includes only folders listed before it in FOLDERS (the
# library order), and the libraries above the supervisor include only its public headers and
# those of src/relays.
cmake_minimum_required(VERSION 3.25)
string(REPLACE "," ";" FOLDERS "${FOLDERS}")

# The README names each header of this list with its reason.
set(supervisor_public supervisor.hpp commands.hpp state.hpp seams.hpp runtime.hpp arms/arms.hpp
    kept_database.hpp)
set(relays_internal link_common.hpp)
set(above_supervisor relays establish peer startup gui)

set(failures "")
foreach(folder IN LISTS FOLDERS)
  if(NOT IS_DIRECTORY ${SRC}/${folder})
    continue()
  endif()
  list(FIND FOLDERS ${folder} rank)
  file(GLOB_RECURSE files ${SRC}/${folder}/*.cpp ${SRC}/${folder}/*.hpp)
  foreach(file IN LISTS files)
    file(STRINGS ${file} lines REGEX "^#include \"[a-z_]+/")
    file(RELATIVE_PATH name ${SRC} ${file})
    foreach(line IN LISTS lines)
      string(REGEX REPLACE "^#include \"([a-z_]+)/([^\"]+)\".*" "\\1" target ${line})
      string(REGEX REPLACE "^#include \"([a-z_]+)/([^\"]+)\".*" "\\2" header ${line})
      if(target STREQUAL folder)
        continue()
      endif()
      list(FIND FOLDERS ${target} target_rank)
      if(target_rank EQUAL -1 OR target_rank GREATER rank)
        list(APPEND failures "${name} includes ${target}/${header}, which is not below ${folder}")
      endif()
      if(folder IN_LIST above_supervisor)
        if(target STREQUAL "supervisor" AND NOT header IN_LIST supervisor_public)
          list(APPEND failures "${name} includes supervisor/${header}, which is not public")
        endif()
        if(target STREQUAL "relays" AND header IN_LIST relays_internal)
          list(APPEND failures "${name} includes relays/${header}, which is not public")
        endif()
      endif()
    endforeach()
  endforeach()
endforeach()

if(failures)
  list(JOIN failures "\n" text)
  message(FATAL_ERROR "${text}")
endif()
