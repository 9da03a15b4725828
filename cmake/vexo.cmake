# One module per directory. vexo_module() builds:
#   vexo_<path>            static library of the directory's *.cpp (not tests, benches, fuzzers);
#                          shared with VEXO_SHARED, but for the test helpers under tests/, which
#                          hold GoogleTest's state and must exist once in each test executable
#   <path>_test            GoogleTest executable of its *_test.cpp, registered with CTest as
#                          one test <path> (all its cases in one process)
#   <path>_bench           Google Benchmark executable of its *_bench.cpp
#   <path>_<name>_fuzz     one libFuzzer executable per *_fuzz.cpp (VEXO_FUZZ only); without
#                          VEXO_FUZZ, <path>_<name>_fuzz_replay instead: the same target run
#                          once over each file of its corpus <name>_fuzz_corpus/, a CTest test
# where <path> is the directory relative to the source root with "/" turned into "_"
# (lib/platform/context -> vexo_platform_context is spelled lib_platform_context).
#
#   vexo_module(DEPS vexo_lib_platform_errors ... [TEST_DEPS ...] [TEST_LABELS ...]
#               [FUZZ_SOURCES ... FUZZ_DEPS ...])
#
# FUZZ_SOURCES and FUZZ_DEPS build the module's fuzz targets from those of its
# sources alone, with their own dependencies, rather than from the whole module:
# for a large module whose readers need little of it (the fuzz build compiles
# everything a target links with clang's instrumentation), or that need other
# modules too. The test build's replays link the module and FUZZ_DEPS.
#
# In Release, the modules VEXO_SIZE_MODULES names (and VEXO_SPEED_MODULES does not)
# are compiled for size (-Os), the others at -O2.
#
# VEXO_TEST_CXX_FLAGS are added to the tests' own code (the test executables, the
# benchmarks and the helpers under tests/), not to the code they test.
#
# The test executables share one precompiled header of the third-party and
# standard headers nearly all of them include (gtest and gmock above all); it is
# compiled once, with the tests' own flags. Project headers stay out of it, so
# that changing one does not rebuild every test. A test whose flags do not match
# it reads the headers as usual.
add_executable(vexo_test_pch ${CMAKE_SOURCE_DIR}/tests/pch/test_pch.cpp)
set_target_properties(vexo_test_pch PROPERTIES UNITY_BUILD OFF)
target_compile_options(vexo_test_pch PRIVATE ${VEXO_TEST_CXX_FLAGS})
target_link_libraries(vexo_test_pch PRIVATE GTest::gmock nlohmann_json::nlohmann_json Threads::Threads)
target_precompile_headers(vexo_test_pch PRIVATE
  <gtest/gtest.h> <gmock/gmock.h> <nlohmann/json.hpp>
  <algorithm> <atomic> <chrono> <condition_variable> <cstdint> <cstdlib> <cstring> <filesystem>
  <fstream> <functional> <future> <map> <memory> <mutex> <optional> <set> <sstream> <string>
  <string_view> <thread> <utility> <vector>)

# In a unity build the modules share one precompiled header of the standard and
# third-party headers most of them include: their units spend most of their
# compile time reading those headers again. A unity build proves nothing of a
# file's own includes (the one-unit-per-file build does, without it), so the
# header changes no proof. Compiled once, with the modules' flags; a module
# whose flags differ reads the headers as usual. Asio's headers stay out: they
# refer to its error categories, which only the modules that link its compiled
# part (lib/platform/asio) may.
if(CMAKE_UNITY_BUILD)
  add_library(vexo_module_pch OBJECT ${CMAKE_SOURCE_DIR}/cmake/module_pch.cpp)
  set_target_properties(vexo_module_pch PROPERTIES UNITY_BUILD OFF)
  target_link_libraries(vexo_module_pch PRIVATE nlohmann_json::nlohmann_json tl::expected Threads::Threads)
  target_precompile_headers(vexo_module_pch PRIVATE
    <nlohmann/json.hpp> <tl/expected.hpp> <pugixml.hpp>
    <algorithm> <atomic> <cerrno> <charconv> <chrono> <condition_variable> <cstdint> <cstdio> <cstdlib>
    <cstring> <functional> <map> <memory> <mutex> <optional> <string> <string_view> <thread> <utility>
    <vector>)
endif()

function(vexo_module_name out)
  file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  string(REPLACE "/" "_" name ${rel})
  set(${out} ${name} PARENT_SCOPE)
endfunction()

function(vexo_module)
  cmake_parse_arguments(M "" "" "DEPS;TEST_DEPS;SOURCES;FUZZ_SOURCES;FUZZ_DEPS" ${ARGN})
  vexo_module_name(name)
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  list(FILTER srcs EXCLUDE REGEX "_(test|bench|fuzz)\\.cpp$")
  list(APPEND srcs ${M_SOURCES})
  set(lib vexo_${name})
  set(kind STATIC)
  if(VEXO_SHARED AND NOT name MATCHES "^tests_")
    set(kind SHARED)
  endif()
  set(size_module FALSE)
  if(name MATCHES "${VEXO_SIZE_MODULES}" AND NOT name MATCHES "${VEXO_SPEED_MODULES}")
    set(size_module TRUE)
  endif()
  if(srcs)
    add_library(${lib} ${kind} ${srcs})
    target_include_directories(${lib} PUBLIC ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR}/generated)
    target_link_libraries(${lib} PUBLIC ${M_DEPS} Threads::Threads)
    if(name MATCHES "^tests_")
      # The test helpers and doubles are compiled one unit per file in the test
      # builds, so that each is known to compile on its own includes: the
      # camera's build, which proves that of the shipped code, does not compile
      # them. The ThreadSanitizer build, which proves nothing of the kind, keeps
      # them unity-built like the rest.
      target_compile_options(${lib} PRIVATE ${VEXO_TEST_CXX_FLAGS})
      if(NOT VEXO_TSAN)
        set_target_properties(${lib} PROPERTIES UNITY_BUILD OFF)
      endif()
    else()
      # A module compiled for size (below) has flags of its own.
      if(TARGET vexo_module_pch AND NOT (CMAKE_BUILD_TYPE STREQUAL "Release" AND size_module))
        target_precompile_headers(${lib} REUSE_FROM vexo_module_pch)
      endif()
      if(kind STREQUAL "SHARED")
        # A module calls its own copies of inline and template functions, not the
        # test executable's, which may be built with other flags (VEXO_TEST_CXX_FLAGS).
        target_link_options(${lib} PRIVATE LINKER:-Bsymbolic-functions)
      endif()
    endif()
    if(size_module)
      target_compile_options(${lib} PRIVATE $<$<CONFIG:Release>:-Os>)
    endif()
  else()
    add_library(${lib} INTERFACE)
    target_include_directories(${lib} INTERFACE ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR}/generated)
    target_link_libraries(${lib} INTERFACE ${M_DEPS} Threads::Threads)
  endif()

  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  if(tests)
    # Unity-built in a unity build, like the modules: a third less compile
    # time, as the test files of a directory instantiate the same templates of
    # gtest, gmock and the project's headers.
    add_executable(${name}_test ${tests})
    target_compile_options(${name}_test PRIVATE ${VEXO_TEST_CXX_FLAGS})
    target_link_libraries(${name}_test PRIVATE ${lib} ${M_TEST_DEPS} GTest::gmock GTest::gtest_main)
    target_precompile_headers(${name}_test REUSE_FROM vexo_test_pch)
    # One CTest test per executable, named after the module: its cases run in one
    # process, as when the executable is run by hand. A process per case spent
    # most of the suite's time starting processes (each loads the sanitizers and
    # up to a hundred of the modules' libraries: a quarter of a second of CPU),
    # about four times what the cases themselves take. gtest names a failed case
    # at the end of its output; --gtest_filter runs one.
    add_test(NAME ${name} COMMAND ${name}_test)
    set_tests_properties(${name} PROPERTIES TIMEOUT 900 WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
  endif()

  if(VEXO_BENCH)
    file(GLOB benches CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_bench.cpp)
    if(benches)
      add_executable(${name}_bench ${benches})
      # One unit per file, as the test helpers (see above): no other build
      # compiles the benchmarks.
      set_target_properties(${name}_bench PROPERTIES UNITY_BUILD OFF)
      # The tests' own flags: what a benchmark measures is the module it links.
      target_compile_options(${name}_bench PRIVATE ${VEXO_TEST_CXX_FLAGS})
      target_link_libraries(${name}_bench PRIVATE ${lib} ${M_TEST_DEPS} benchmark::benchmark_main)
    endif()
  endif()

  # Each fuzz target's seed corpus is the directory <stem>_corpus beside it.
  file(GLOB fuzzers CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_fuzz.cpp)
  foreach(f IN LISTS fuzzers)
    get_filename_component(stem ${f} NAME_WE)
    if(VEXO_FUZZ)
      add_executable(${name}_${stem} ${f} ${M_FUZZ_SOURCES})
      target_compile_options(${name}_${stem} PRIVATE -fsanitize=fuzzer,address,undefined)
      target_link_options(${name}_${stem} PRIVATE -fsanitize=fuzzer,address,undefined)
      if(M_FUZZ_DEPS)
        target_include_directories(${name}_${stem} PRIVATE ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR}/generated)
        target_link_libraries(${name}_${stem} PRIVATE ${M_FUZZ_DEPS} Threads::Threads)
      else()
        target_link_libraries(${name}_${stem} PRIVATE ${lib})
      endif()
    elseif(NOT VEXO_STATIC)
      # In the test build, the target replays its corpus once as a test.
      if(NOT TARGET vexo_fuzz_replay_main)
        # The replaying main, compiled once for all the targets.
        add_library(vexo_fuzz_replay_main OBJECT ${CMAKE_SOURCE_DIR}/tests/fuzzreplay/replay_main.cpp)
        target_compile_options(vexo_fuzz_replay_main PRIVATE ${VEXO_TEST_CXX_FLAGS})
      endif()
      add_executable(${name}_${stem}_replay ${f})
      set_target_properties(${name}_${stem}_replay PROPERTIES UNITY_BUILD OFF)
      target_compile_options(${name}_${stem}_replay PRIVATE ${VEXO_TEST_CXX_FLAGS})
      target_link_libraries(${name}_${stem}_replay PRIVATE vexo_fuzz_replay_main ${lib} ${M_FUZZ_DEPS})
      add_test(NAME ${name}_${stem}_replay COMMAND ${name}_${stem}_replay ${CMAKE_CURRENT_SOURCE_DIR}/${stem}_corpus)
      set_tests_properties(${name}_${stem}_replay PROPERTIES TIMEOUT 300 LABELS fuzz)
    endif()
  endforeach()
endfunction()
