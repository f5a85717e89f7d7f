# cobaltmere_module(Name DEPENDS <targets> LIBS <targets>)
#
# Declares the library target cobaltmere_<name> from every .cpp below the calling folder,
# except those in tests/ and fuzz/ folders. Sources are globbed so that adding a file never
# means editing a shared list.
#   - every tests/ folder below the module becomes one GoogleTest executable, discovered by CTest;
#   - with COBALTMERE_FUZZ, every fuzz/<Name>.cpp becomes the libFuzzer program fuzz_<Name>,
#     whose seed corpus is fuzz/corpus/<Name>/; the same build also makes the test programs, so
#     the kit is compiled once for its fuzzing and for its tests under the sanitizers.
#   - tests that only a build without the sanitizers can judge (locked memory, resident memory,
#     which the sanitizers' allocators change) live in tests/unsanitized/: they make the program
#     cobaltmere_<name>_unsanitized_tests in every build without the sanitizers, also one that
#     leaves out the kit's other tests, and are left out of sanitized builds.
# Listing a test program's tests may take seconds on a loaded machine under the sanitizers,
# so discovery waits longer than CTest's default five seconds.
# Tests never write into the real home: the log goes to the build tree.
# The kit's libraries, their test programs and the application's test program compile a few
# files at a time (a unity build): each batch reads its headers (the project's, the standard
# library's, Qt's) once. A file's helpers live in an anonymous namespace, which the other files
# of its batch share, so two files of a target may not give a helper the same name; a file that
# must keeps its own compile (SKIP_UNITY_BUILD_INCLUSION in its CMakeLists.txt). With the option
# off, every file compiles on its own, as a developer may want while changing one.
option(COBALTMERE_UNITY_BUILD "Compile the kit and the test programs a few files at a time" ON)
# Sixteen files a batch: for the application's library nearly a third less to compile than eight, while
# batches of 32 cost more again.
set(COBALTMERE_UNITY_BATCH 16 CACHE STRING "How many files a unity batch compiles at once")
function(cobaltmere_unity_build target)
  if(COBALTMERE_UNITY_BUILD)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${COBALTMERE_UNITY_BATCH})
  endif()
endfunction()

# Test programs share one precompiled header of the test framework: it is most of what each
# test file costs to compile. A program that compiles as one unit (one file, or one unity batch)
# goes without: making the header costs more than that one unit saves by reading it.
# Under the sanitizers the test files themselves compile unoptimised, in half the time; the
# code they test keeps its optimisation, and every file keeps the sanitizers' checks.
# In the fuzz build they also go without the fuzzer's coverage counters, which only the code a
# fuzz target reaches needs.
function(cobaltmere_test_program target)
  get_target_property(test_sources ${target} SOURCES)
  list(FILTER test_sources INCLUDE REGEX "\\.cpp$")
  list(LENGTH test_sources units)
  if(COBALTMERE_UNITY_BUILD)
    math(EXPR units "(${units} + ${COBALTMERE_UNITY_BATCH} - 1) / ${COBALTMERE_UNITY_BATCH}")
  endif()
  if(units GREATER 1)
    target_precompile_headers(${target} PRIVATE <gmock/gmock.h> <gtest/gtest.h>)
  endif()
  if(COBALTMERE_SANITIZED)
    target_compile_options(${target} PRIVATE -O0)
  endif()
  if(COBALTMERE_FUZZ)
    target_compile_options(${target} PRIVATE -fno-sanitize=fuzzer-no-link)
  endif()
endfunction()

set(COBALTMERE_TEST_ENVIRONMENT "LANG=en_US.UTF-8;LC_ALL=en_US.UTF-8;TZ=UTC;XDG_STATE_HOME=${CMAKE_BINARY_DIR}/test-home/state")

# By default CTest runs each test in a process of its own. Under the sanitizers a process of a
# large test program costs most of a second to start and to check for leaks at its end, more
# than most tests, so a build may instead run each program as this many processes, each running
# its share of the tests (GoogleTest's sharding); a failure still names the failing tests.
set(COBALTMERE_TEST_SHARDS 0 CACHE STRING "Processes per test program (0: one process per test)")

function(cobaltmere_add_tests target label)
  if(COBALTMERE_TEST_SHARDS GREATER 0)
    math(EXPR last "${COBALTMERE_TEST_SHARDS} - 1")
    foreach(index RANGE ${last})
      add_test(NAME ${target}/${index} COMMAND ${target} --gtest_brief=1)
      set_tests_properties(${target}/${index} PROPERTIES
        ENVIRONMENT "${COBALTMERE_TEST_ENVIRONMENT};GTEST_TOTAL_SHARDS=${COBALTMERE_TEST_SHARDS};GTEST_SHARD_INDEX=${index}"
        LABELS ${label})
    endforeach()
  else()
    gtest_discover_tests(${target}
      DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120
      PROPERTIES ENVIRONMENT "${COBALTMERE_TEST_ENVIRONMENT}" LABELS ${label})
  endif()
endfunction()

function(cobaltmere_module name)
  cmake_parse_arguments(M "" "" "DEPENDS;LIBS" ${ARGN})
  string(TOLOWER ${name} lower)
  set(target cobaltmere_${lower})
  set(here ${CMAKE_CURRENT_SOURCE_DIR})

  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${here}/*.cpp)
  list(FILTER sources EXCLUDE REGEX "/(tests|fuzz)/")
  if(sources)
    add_library(${target} STATIC ${sources})
    cobaltmere_unity_build(${target})
    if(COBALTMERE_KIT_OPTIMIZATION)
      target_compile_options(${target} PRIVATE ${COBALTMERE_KIT_OPTIMIZATION})
    endif()
    target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR}/kit)
    target_link_libraries(${target} PUBLIC ${M_DEPENDS} ${M_LIBS} cobaltmere_buildinfo)
  else()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${PROJECT_SOURCE_DIR}/kit)
    target_link_libraries(${target} INTERFACE ${M_DEPENDS} ${M_LIBS} cobaltmere_buildinfo)
  endif()
  set_property(GLOBAL APPEND PROPERTY COBALTMERE_KIT_TARGETS ${target})

  if(COBALTMERE_FUZZ)
    file(GLOB fuzz_sources CONFIGURE_DEPENDS ${here}/fuzz/*.cpp)
    foreach(fuzz_source ${fuzz_sources})
      get_filename_component(fuzz_name ${fuzz_source} NAME_WE)
      add_executable(fuzz_${fuzz_name} ${fuzz_source})
      target_link_libraries(fuzz_${fuzz_name} PRIVATE ${target})
      target_link_options(fuzz_${fuzz_name} PRIVATE -fsanitize=fuzzer)
      set_target_properties(fuzz_${fuzz_name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
      add_dependencies(fuzz_targets fuzz_${fuzz_name})
      file(APPEND ${CMAKE_BINARY_DIR}/fuzz_targets.txt "fuzz_${fuzz_name} ${here}/fuzz/corpus/${fuzz_name}\n")
    endforeach()
  endif()
  if(COBALTMERE_KIT_TESTS)
    file(GLOB_RECURSE test_sources CONFIGURE_DEPENDS ${here}/*/tests/*.cpp ${here}/tests/*.cpp)
    list(REMOVE_DUPLICATES test_sources)
    list(FILTER test_sources EXCLUDE REGEX "/tests/unsanitized/")
    cobaltmere_module_tests(${target}_tests "${test_sources}")
  endif()
  if(NOT COBALTMERE_SANITIZED AND NOT COBALTMERE_TSAN)
    file(GLOB unsanitized_sources CONFIGURE_DEPENDS ${here}/tests/unsanitized/*.cpp)
    cobaltmere_module_tests(${target}_unsanitized_tests "${unsanitized_sources}")
  endif()
endfunction()

# One GoogleTest program of the calling module's tests; nothing without sources.
macro(cobaltmere_module_tests program sources)
  if(NOT "${sources}" STREQUAL "")
    add_executable(${program} ${sources})
    target_link_libraries(${program} PRIVATE ${target} cobaltmere_testsupport GTest::gmock GTest::gtest_main)
    cobaltmere_test_program(${program})
    cobaltmere_unity_build(${program})
    target_compile_definitions(${program} PRIVATE
      COBALTMERE_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
      COBALTMERE_MODULE_DIR="${here}")
    cobaltmere_add_tests(${program} ${lower})
  endif()
endmacro()
