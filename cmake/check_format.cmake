# cmake -DSOURCE_DIR=<project root> -DCLANG_FORMAT=<clang-format> -P check_format.cmake
#
# Fails when a C++ file under src/, tests/ or bench/ differs from what clang-format makes of it
# with the repository's .clang-format; the output names the files and lines. Fix with
# `clang-format -i FILE`.
cmake_minimum_required(VERSION 3.25)

if(NOT CLANG_FORMAT)
  message(FATAL_ERROR "clang-format was not found (scripts/setup installs it)")
endif()

set(files "")
foreach(dir src tests bench)
  file(GLOB_RECURSE found ${SOURCE_DIR}/${dir}/*.cpp ${SOURCE_DIR}/${dir}/*.hpp
       ${SOURCE_DIR}/${dir}/*.h ${SOURCE_DIR}/${dir}/*.cc)
  list(FILTER found EXCLUDE REGEX "/node_modules/")
  list(APPEND files ${found})
endforeach()
list(SORT files)

execute_process(
  COMMAND ${CLANG_FORMAT} --dry-run -Werror --style=file ${files}
  WORKING_DIRECTORY ${SOURCE_DIR}
  RESULT_VARIABLE rc
  ERROR_VARIABLE out)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${out}\nThese files are not formatted; run clang-format -i on them.")
endif()
