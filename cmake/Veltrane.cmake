# Shared settings for the project's own targets: all warnings, as errors when
# VELTRANE_WERROR is on. There is no -I src: a target reaches only the headers of the
# libraries it links (veltrane_headers).
function(veltrane_target name)
  target_compile_options(${name} PRIVATE -Wall -Wextra)
  if(VELTRANE_WERROR)
    target_compile_options(${name} PRIVATE -Werror)
  endif()
endfunction()

# veltrane_headers(NAME [HEADERS file...]): the headers of the current source directory
# (all its *.h unless HEADERS names some) become library NAME's, and only NAME's.
# Each library has an include root of its own, <build>/include/NAME, holding links to its
# headers under their paths in src/ ("pcp/piece.h"), and exports that root to whatever
# links it, directly or through other libraries. So a module that does not link another
# cannot include that module's headers: the include fails to compile (the module layers
# themselves are checked by scripts/check-layers.sh). The root is made again at each
# configure, and a header added to the directory is linked at the next build.
function(veltrane_headers name)
  cmake_parse_arguments(ARG "" "" "HEADERS" ${ARGN})
  set(root ${PROJECT_BINARY_DIR}/include/${name})
  file(RELATIVE_PATH dir ${PROJECT_SOURCE_DIR}/src ${CMAKE_CURRENT_SOURCE_DIR})
  if(ARG_HEADERS)
    set(headers ${ARG_HEADERS})
  else()
    file(GLOB headers CONFIGURE_DEPENDS RELATIVE ${CMAKE_CURRENT_SOURCE_DIR}
         ${CMAKE_CURRENT_SOURCE_DIR}/*.h)
  endif()
  file(REMOVE_RECURSE ${root})
  file(MAKE_DIRECTORY ${root}/${dir})
  foreach(header ${headers})
    file(CREATE_LINK ${CMAKE_CURRENT_SOURCE_DIR}/${header} ${root}/${dir}/${header} SYMBOLIC)
  endforeach()
  get_target_property(type ${name} TYPE)
  if(type STREQUAL "INTERFACE_LIBRARY")
    target_include_directories(${name} INTERFACE ${root})
  else()
    target_include_directories(${name} PUBLIC ${root})
  endif()
endfunction()

# veltrane_library(NAME SOURCES... DEPS ... [HEADERS ...]): HEADERS as in veltrane_headers.
function(veltrane_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;HEADERS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  veltrane_target(${name})
  veltrane_headers(${name} HEADERS ${ARG_HEADERS})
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
