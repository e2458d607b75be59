# Helpers shared by every folder's CMakeLists.txt.

# Adds every direct sub-folder of DIR that holds a CMakeLists.txt, so a new
# program or test area needs no edit of the parent.
function(tarvik_add_children dir)
  if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/CMakeLists.txt)
    add_subdirectory(${dir})
    return()
  endif()
  file(GLOB children RELATIVE ${CMAKE_CURRENT_SOURCE_DIR}/${dir} ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/*)
  list(SORT children)
  foreach(child IN LISTS children)
    if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/${child}/CMakeLists.txt)
      add_subdirectory(${dir}/${child})
    endif()
  endforeach()
endfunction()

# tarvik_add_gtest(name SOURCES a.cpp ... LIBS x y [TIMEOUT s])
# One GoogleTest program. Every test case runs as its own ctest test, in its
# own process, and so on its own desktop and drive root (the test support
# code makes a fresh folder per process). A test that needs an X server asks
# the support code for one (tt::EnsureDisplay).
function(tarvik_add_gtest name)
  if(NOT TARVIK_TESTS OR TARVIK_FUZZ)
    return()
  endif()
  cmake_parse_arguments(T "" "TIMEOUT" "SOURCES;LIBS" ${ARGN})
  find_package(GTest REQUIRED)
  include(GoogleTest)
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} tarvik_testsupport GTest::gmock GTest::gtest GTest::gtest_main Threads::Threads)
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT ${T_TIMEOUT} ENVIRONMENT "TARVIK_BIN_DIR=${CMAKE_BINARY_DIR}/bin")
endfunction()

# tarvik_add_fuzzer(name SOURCES a.cpp ... LIBS x y)
# A libFuzzer target, built only in the fuzz build (clang).
function(tarvik_add_fuzzer name)
  if(NOT TARVIK_FUZZ)
    return()
  endif()
  cmake_parse_arguments(F "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${F_SOURCES})
  target_link_libraries(${name} PRIVATE ${F_LIBS} Threads::Threads)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  set_property(GLOBAL APPEND PROPERTY TARVIK_FUZZERS ${name})
endfunction()

# tarvik_add_benchmark(name SOURCES a.cpp ... LIBS x y)
# A Google Benchmark program; built by CI, run by hand.
function(tarvik_add_benchmark name)
  if(NOT TARVIK_BENCH OR TARVIK_FUZZ OR TARVIK_SANITIZE)
    return()
  endif()
  cmake_parse_arguments(B "" "" "SOURCES;LIBS" ${ARGN})
  find_package(benchmark REQUIRED)
  add_executable(${name} ${B_SOURCES})
  target_link_libraries(${name} PRIVATE ${B_LIBS} tarvik_testsupport benchmark::benchmark Threads::Threads)
endfunction()
