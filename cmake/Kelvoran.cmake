# Shared compile settings and helpers for every library, test, benchmark and fuzz target.

add_library(kel_options INTERFACE)
target_include_directories(kel_options INTERFACE ${PROJECT_SOURCE_DIR})
target_compile_options(kel_options INTERFACE
  -Wall -Wextra -Wno-unused-parameter -Wno-missing-field-initializers)
if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  # The lock annotations (thread_annotations.h) are checked, and a breach fails the build.
  target_compile_options(kel_options INTERFACE -Wthread-safety -Werror=thread-safety)
else()
  # g++ 12 reports std::optional and std::variant members as maybe-uninitialized after inlining
  # (false positives); clang and the sanitizers check real uses.
  target_compile_options(kel_options INTERFACE -Wno-maybe-uninitialized)
endif()
if(KEL_SANITIZE)
  target_compile_options(kel_options INTERFACE
    -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  target_link_options(kel_options INTERFACE -fsanitize=address,undefined)
endif()
if(KEL_FUZZ)
  # Coverage for libFuzzer in every library the fuzz targets link.
  target_compile_options(kel_options INTERFACE
    -fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer)
  target_link_options(kel_options INTERFACE -fsanitize=address,undefined)
endif()
if(KEL_TSAN)
  target_compile_options(kel_options INTERFACE -fsanitize=thread -fno-omit-frame-pointer)
  target_link_options(kel_options INTERFACE -fsanitize=thread)
endif()
find_package(Threads REQUIRED)
target_link_libraries(kel_options INTERFACE Threads::Threads)

# kel_library(NAME SOURCES ... [DEPS ...]) : a static library of the project.
function(kel_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_link_libraries(${name} PUBLIC kel_options ${ARG_DEPS})
endfunction()

# The test executables labelled "tsan": the only targets scripts/test.sh builds in the
# ThreadSanitizer tree.
if(KEL_TESTS)
  add_custom_target(kel_tsan_tests)
endif()

# kel_test(NAME SOURCES ... [DEPS ...] [LABELS ...]) : a GoogleTest executable whose tests ctest lists
# one by one. LABELS become ctest labels of every test ("tsan": run by the ThreadSanitizer step too).
function(kel_test name)
  if(NOT KEL_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE kel_options ${ARG_DEPS} GTest::gtest GTest::gtest_main GTest::gmock)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60
    PROPERTIES ENVIRONMENT "KEL_SOURCE_DIR=${PROJECT_SOURCE_DIR}" LABELS "${ARG_LABELS}")
  if("tsan" IN_LIST ARG_LABELS)
    add_dependencies(kel_tsan_tests ${name})
  endif()
endfunction()

# kel_fuzz(NAME SOURCES ... [DEPS ...]) : a libFuzzer target (built only with KEL_FUZZ=ON and clang).
function(kel_fuzz name)
  if(NOT KEL_FUZZ)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_libraries(${name} PRIVATE kel_options ${ARG_DEPS})
endfunction()

# kel_bench(NAME SOURCES ... [DEPS ...]) : a Google Benchmark executable (KEL_BENCH=ON).
function(kel_bench name)
  if(NOT KEL_BENCH)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  find_package(benchmark REQUIRED)
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE kel_options ${ARG_DEPS} benchmark::benchmark)
endfunction()

# kel_facades_compile() : compiles every facade header (first line "// kel:facade") alone, so each
# stands on its own. The include rules themselves are the ctest test "include_rules".
function(kel_facades_compile)
  file(GLOB_RECURSE headers RELATIVE ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/*.h)
  set(units "")
  foreach(header IN LISTS headers)
    if(header MATCHES "^(build|\\.)")
      continue()
    endif()
    file(STRINGS ${PROJECT_SOURCE_DIR}/${header} first LIMIT_COUNT 1)
    if(first STREQUAL "// kel:facade")
      string(MAKE_C_IDENTIFIER ${header} id)
      set(unit ${CMAKE_BINARY_DIR}/facades/${id}.cc)
      file(CONFIGURE OUTPUT ${unit} CONTENT "#include \"${header}\"\n")
      list(APPEND units ${unit})
    endif()
  endforeach()
  add_library(kel_facades OBJECT ${units})
  target_link_libraries(kel_facades PRIVATE kel_options)
endfunction()
