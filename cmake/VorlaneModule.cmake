# vorlane_module(<target> [DEPS <targets>...] [PRIVATE_DEPS <targets>...] [TEST_DEPS <targets>...])
#
# Declares the library of the module in the current folder:
#   include/  public headers      src/    sources (recursive)
#   tests/    *_test.cpp -> one GoogleTest program, registered with CTest
#   fuzz/     *_fuzz.cpp -> one libFuzzer program each, corpus in fuzz/corpus/<name>/
#   bench/    *_bench.cpp -> one Google Benchmark program
function(vorlane_module target)
  cmake_parse_arguments(M "" "" "DEPS;PRIVATE_DEPS;TEST_DEPS" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/src/*.cpp)
  add_library(${target} STATIC ${srcs})
  target_include_directories(${target} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include
                                       PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
  target_link_libraries(${target} PUBLIC ${M_DEPS} PRIVATE ${M_PRIVATE_DEPS})

  if(VORLANE_WITH_TESTS)
    file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*_test.cpp)
    if(tests)
      add_executable(${target}_tests ${tests} ${PROJECT_SOURCE_DIR}/testing/loopback/loopback_defaults.cpp)
      target_link_libraries(${target}_tests PRIVATE ${target} ${M_TEST_DEPS} vorlane_testing
                                                    GTest::gtest GTest::gmock GTest::gtest_main)
      target_include_directories(${target}_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/tests
                                                         ${CMAKE_CURRENT_SOURCE_DIR}/src)
      target_compile_definitions(${target}_tests PRIVATE
        VORLANE_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
        VORLANE_MODULE_DIR="${CMAKE_CURRENT_SOURCE_DIR}"
        VORLANE_BINARY_DIR="${PROJECT_BINARY_DIR}")
      include(GoogleTest)
      gtest_discover_tests(${target}_tests DISCOVERY_TIMEOUT 60
                           PROPERTIES TIMEOUT 300)
    endif()
  endif()

  if(VORLANE_FUZZ)
    file(GLOB fuzzers CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/*_fuzz.cpp)
    foreach(f IN LISTS fuzzers)
      get_filename_component(name ${f} NAME_WE)
      add_executable(${name} ${f})
      target_link_libraries(${name} PRIVATE ${target} ${M_TEST_DEPS})
      target_link_options(${name} PRIVATE -fsanitize=fuzzer)
    endforeach()
  endif()

  if(VORLANE_WITH_BENCH)
    file(GLOB benches CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/bench/*_bench.cpp)
    if(benches)
      add_executable(${target}_bench ${benches})
      target_link_libraries(${target}_bench PRIVATE ${target} ${M_TEST_DEPS}
                                                    benchmark::benchmark benchmark::benchmark_main)
    endif()
  endif()
endfunction()
