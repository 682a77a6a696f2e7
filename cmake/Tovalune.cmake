# Project-wide build helpers: warnings for our own code, the sanitizer builds,
# and one function each for libraries, test executables and benchmarks.

if(TOVALUNE_SANITIZE STREQUAL "address")
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
elseif(TOVALUNE_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
elseif(NOT TOVALUNE_SANITIZE STREQUAL "")
  message(FATAL_ERROR "TOVALUNE_SANITIZE must be empty, 'address' or 'thread'")
endif()

function(tovalune_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Werror)
endfunction()

# tovalune_library(name SOURCES ... DEPS ...): a static library of ours. Headers sit
# beside their sources and are included from the repository root ("core/src/...").
function(tovalune_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  tovalune_warnings(${name})
endfunction()

# tovalune_test(name SOURCES ... DEPS ...): one GoogleTest executable per library.
# Every test executable links the real-time guard, which fails the run when an
# audio callback allocates or takes a blocking lock.
function(tovalune_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} tovalune_test_main)
  tovalune_warnings(${name})
  add_test(NAME ${name} COMMAND ${name})
  set_tests_properties(${name} PROPERTIES TIMEOUT 600)
endfunction()

# tovalune_bench(name SOURCES ... DEPS ...): a Google Benchmark executable, built by
# default and never run by the test suite.
function(tovalune_bench name)
  if(NOT TOVALUNE_BENCHMARKS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} benchmark::benchmark benchmark::benchmark_main)
  tovalune_warnings(${name})
endfunction()
