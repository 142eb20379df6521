# Shared settings for the project's own targets: warnings as errors, includes from src/.
function(veltrane_target name)
  target_compile_options(${name} PRIVATE -Wall -Wextra -Werror)
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
endfunction()

# veltrane_library(NAME SOURCES... DEPS ...)
function(veltrane_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  veltrane_target(${name})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
endfunction()

# veltrane_test(NAME LABEL SOURCES... DEPS ...): one GoogleTest binary, its cases run by CTest.
function(veltrane_test name label)
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  veltrane_target(${name})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gtest_main GTest::gmock)
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST
    PROPERTIES LABELS ${label} TIMEOUT ${ARG_TIMEOUT}
    ENVIRONMENT "VELTRANE_BUILD_DIR=${PROJECT_BINARY_DIR}")
  # The discovered tests take one environment entry; the source tree is compiled in.
  target_compile_definitions(${name} PRIVATE VELTRANE_TEST_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
endfunction()
