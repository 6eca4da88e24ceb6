# Small helpers so that every package's CMakeLists.txt reads the same way.
include_guard(GLOBAL)

set(VELMO_WARNINGS -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Woverloaded-virtual -Werror)
# GCC 12 reports std::string copies at -O2 and above as overlapping memcpy (a known false alarm
# of -Wrestrict); keep it a warning so optimised builds are not refused over library code.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  list(APPEND VELMO_WARNINGS -Wno-error=restrict)
endif()

# velmo_library(NAME name SRCS a.cpp b.cpp DEPS velmo_base ...)
# Defines velmo_<name>; a library with no sources is an INTERFACE library.
function(velmo_library)
  cmake_parse_arguments(V "" "NAME" "SRCS;DEPS" ${ARGN})
  set(target velmo_${V_NAME})
  if(V_SRCS)
    add_library(${target} STATIC ${V_SRCS})
    target_compile_options(${target} PRIVATE ${VELMO_WARNINGS})
    target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${target} PUBLIC ${V_DEPS})
  else()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${target} INTERFACE ${V_DEPS})
  endif()
endfunction()

# velmo_test(NAME name SRCS x_test.cpp DEPS ... [LABELS db])
# Tests run from the project root so that relative paths (db/migrations, frontend/build) resolve.
# Each test sees its labels in VELMO_TEST_LABELS, so the database fixture can refuse to run in a
# test that is not labelled db (the label is how the test command finds what needs PostgreSQL).
function(velmo_test)
  cmake_parse_arguments(V "" "NAME" "SRCS;DEPS;LABELS" ${ARGN})
  if(NOT VELMO_BUILD_TESTS)
    return()
  endif()
  set(target ${V_NAME})
  add_executable(${target} ${V_SRCS})
  target_compile_options(${target} PRIVATE ${VELMO_WARNINGS})
  target_link_libraries(${target} PRIVATE ${V_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  string(REPLACE ";" "," labels_text "${V_LABELS}")
  gtest_discover_tests(${target}
    WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
    DISCOVERY_TIMEOUT 60
    PROPERTIES ENVIRONMENT "VELMO_TEST_LABELS=${labels_text}" LABELS "${V_LABELS}")
endfunction()

# velmo_fuzzer(NAME name SRCS f.cpp DEPS ...): built only with clang and VELMO_FUZZ=ON.
function(velmo_fuzzer)
  cmake_parse_arguments(V "" "NAME" "SRCS;DEPS" ${ARGN})
  if(NOT VELMO_FUZZ)
    return()
  endif()
  add_executable(${V_NAME} ${V_SRCS})
  target_link_libraries(${V_NAME} PRIVATE ${V_DEPS})
  target_compile_options(${V_NAME} PRIVATE -fsanitize=fuzzer)
  target_link_options(${V_NAME} PRIVATE -fsanitize=fuzzer)
endfunction()
