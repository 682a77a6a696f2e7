# Project-wide build helpers: warnings for our own code, the sanitizer builds,
# and one function each for libraries, test executables, benchmarks and fuzz
# targets.

# Asio 1.22 finds C++20 coroutines only in GCC, or in clang with libc++'s
# coroutines TS; clang 14 with libstdc++ has them as the standard ones.
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  add_compile_definitions(ASIO_HAS_CO_AWAIT=1 ASIO_HAS_STD_COROUTINE=1)
endif()

if(TOVALUNE_FUZZ)
  # Everything, libraries included, carries libFuzzer's coverage hooks and
  # ASan+UBSan; only the fuzz targets link libFuzzer's main (tovalune_fuzz).
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "TOVALUNE_FUZZ needs clang (-DCMAKE_CXX_COMPILER=clang++-14 -DCMAKE_C_COMPILER=clang-14)")
  endif()
  if(NOT TOVALUNE_SANITIZE STREQUAL "")
    message(FATAL_ERROR "TOVALUNE_FUZZ brings its own sanitizers; leave TOVALUNE_SANITIZE empty")
  endif()
  # UBSan's `function` check is left out: clang 14 cannot emit its prologue data
  # for split coroutines ("Cannot represent a difference across sections").
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize=function
                      -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
elseif(TOVALUNE_SANITIZE STREQUAL "address")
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
  set_property(GLOBAL APPEND PROPERTY TOVALUNE_LIBRARIES ${name})
endfunction()

# The target `libraries`: every tovalune_library and nothing that links them, so
# that a build's flags (the sanitizers' above all, whose instrumentation changes
# what GCC's flow warnings see) can be checked against -Werror in a fraction of
# the whole build (scripts/test --sanitize-check).
function(tovalune_libraries_target)
  get_property(names GLOBAL PROPERTY TOVALUNE_LIBRARIES)
  add_custom_target(libraries)
  add_dependencies(libraries ${names})
endfunction()

# Most of a test executable's build is parsing the same headers (GoogleTest, Asio,
# nlohmann-json, fmt) and instantiating their templates once per test file; a
# unity build compiles a batch of test files as one translation unit and does
# that once per batch. Test files therefore keep their file-local helpers apart
# (their own names, or a namespace named after the file). Switch it off for a
# quick edit-compile loop on one test file.
option(TOVALUNE_UNITY_TESTS "Compile the test executables' sources in batches (unity build)" ON)
set(TOVALUNE_UNITY_TESTS_BATCH 8 CACHE STRING "Test files per unity batch")

# tovalune_test(name SOURCES ... DEPS ...): one GoogleTest executable per library.
# Every test executable links the real-time guard, which fails the run when an
# audio callback allocates or takes a blocking lock.
function(tovalune_test name)
  if(TOVALUNE_FUZZ)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} tovalune_test_main)
  tovalune_warnings(${name})
  if(TOVALUNE_UNITY_TESTS)
    # Only test executables: libraries, benchmarks and fuzz targets compile file
    # by file. A source with compile definitions of its own is compiled alone
    # (CMake never batches a file with source-level COMPILE_DEFINITIONS or
    # COMPILE_OPTIONS).
    set_target_properties(${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${TOVALUNE_UNITY_TESTS_BATCH})
    # In a batch every test file is an included file to GCC, and it warns
    # (-Wsubobject-linkage) wherever a type with linkage there, a template
    # instantiated with a test's anonymous-namespace type above all, uses that
    # namespace: the fault it guards against is a header included by several
    # translation units, and each batched test file is still in one only.
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
      target_compile_options(${name} PRIVATE -Wno-subobject-linkage)
    endif()
  endif()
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

# tovalune_fuzz(name SOURCES ... DEPS ... MAX_LEN n [DICT file]): a fuzz target. Its
# inputs live beside the calling CMakeLists.txt, one folder per target under fuzz/:
# seeds/<name>/ (written by hand or by a seed script), corpus/<name>/ (what
# fuzzing found that adds coverage, merged by `scripts/fuzz --merge`) and
# crashes/<name>/ (inputs that once made it fail, kept once mended). MAX_LEN is
# the longest input worth trying (the parser's own input limit); DICT, relative to
# the same fuzz/ folder, gives libFuzzer tokens of the format.
#
# In the fuzzing build (TOVALUNE_FUZZ) the target links libFuzzer and scripts/fuzz
# runs every target listed in the build's fuzz_targets.txt (see
# tovalune_fuzz_manifest). In every other build it links a main of ours that
# replays all its saved inputs once, as a CTest case (label fuzz-replay) under the
# build's sanitizers and the real-time guard.
function(tovalune_fuzz name)
  cmake_parse_arguments(ARG "" "MAX_LEN;DICT" "SOURCES;DEPS" ${ARGN})
  if(NOT ARG_MAX_LEN)
    message(FATAL_ERROR "tovalune_fuzz(${name}): MAX_LEN is required")
  endif()
  set(fuzz_dir ${CMAKE_CURRENT_SOURCE_DIR}/fuzz)
  set(folders ${fuzz_dir}/seeds/${name} ${fuzz_dir}/corpus/${name} ${fuzz_dir}/crashes/${name})
  if(NOT EXISTS ${fuzz_dir}/seeds/${name})
    message(FATAL_ERROR "tovalune_fuzz(${name}): no seed folder ${fuzz_dir}/seeds/${name}")
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS})
  tovalune_warnings(${name})
  if(NOT TOVALUNE_FUZZ)
    target_link_libraries(${name} PRIVATE tovalune_fuzz_replay)
    add_test(NAME ${name} COMMAND ${name} ${folders})
    set_tests_properties(${name} PROPERTIES LABELS fuzz-replay TIMEOUT 300)
    return()
  endif()
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  set(dict "-")
  if(ARG_DICT)
    set(dict ${fuzz_dir}/${ARG_DICT})
  endif()
  # One line per target: name, executable, max_len, dictionary, then the seed,
  # corpus and crash folders.
  list(JOIN folders "\t" folder_columns)
  set_property(GLOBAL APPEND PROPERTY TOVALUNE_FUZZ_NAMES ${name})
  set_property(GLOBAL APPEND PROPERTY TOVALUNE_FUZZ_TARGETS
               "${name}\t$<TARGET_FILE:${name}>\t${ARG_MAX_LEN}\t${dict}\t${folder_columns}")
endfunction()

# Writes fuzz_targets.txt into the build folder, one tab-separated line per target
# (see tovalune_fuzz); call once, after every library's folder was added.
function(tovalune_fuzz_manifest)
  if(NOT TOVALUNE_FUZZ)
    return()
  endif()
  get_property(lines GLOBAL PROPERTY TOVALUNE_FUZZ_TARGETS)
  list(JOIN lines "\n" content)
  file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/fuzz_targets.txt CONTENT "${content}\n")
  # `fuzz_targets` builds the targets and only the libraries they link.
  get_property(names GLOBAL PROPERTY TOVALUNE_FUZZ_NAMES)
  add_custom_target(fuzz_targets)
  add_dependencies(fuzz_targets ${names})
endfunction()
