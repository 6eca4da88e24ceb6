# cmake -DSOURCE_DIR=<project root> -P check_layout.cmake
#
# Fails when the code of one package includes another package's PostgreSQL store or handlers:
# packages meet through each other's public headers (errors.hpp, store.hpp, service.hpp) and
# the composition roots (the app and the admin tool) are the only places that wire concrete
# stores and endpoints together. Tests are composition too and may wire real stores.
cmake_minimum_required(VERSION 3.25)

set(roots app admin)
file(GLOB_RECURSE files RELATIVE ${SOURCE_DIR}/src ${SOURCE_DIR}/src/*.cpp ${SOURCE_DIR}/src/*.hpp)

# The package of a path below src/: its first folder, or the first two below servicekit/.
function(package_of path out)
  string(REPLACE "/" ";" parts "${path}")
  list(GET parts 0 first)
  if(first STREQUAL "servicekit")
    list(GET parts 1 second)
    set(first "servicekit/${second}")
  endif()
  set(${out} "${first}" PARENT_SCOPE)
endfunction()

set(offences "")
foreach(file ${files})
  package_of(${file} pkg)
  if(pkg IN_LIST roots OR file MATCHES "_(pg)?test\\.cpp$")
    continue()
  endif()
  file(STRINGS ${SOURCE_DIR}/src/${file} includes
       REGEX "^#include \"[a-z_/]+/(postgres_[a-z_]*|handlers[a-z_]*)\\.hpp\"")
  foreach(line ${includes})
    string(REGEX REPLACE "^#include \"([^\"]+)\".*" "\\1" header "${line}")
    package_of(${header} target)
    if(NOT target STREQUAL pkg)
      string(APPEND offences "  src/${file} includes ${header}\n")
    endif()
  endforeach()
endforeach()

if(offences)
  message(FATAL_ERROR "Packages must not include another package's PostgreSQL store or "
                      "handlers (only src/app and src/admin wire them):\n${offences}")
endif()
