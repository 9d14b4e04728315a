# Helpers shared by the component fragments.

# tavrin_add_library(NAME SOURCES ... [LIBS ...]): a static component library
# whose headers are included as "folder/name.h" from the source root.
function(tavrin_add_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${ARG_LIBS})
endfunction()

# tavrin_add_gtest(NAME SOURCES ... LIBS ... [LABELS ...]): one GoogleTest
# executable under CTest. Tests run from the build folder with TAVRIN_SOURCE_DIR
# and TAVRIN_BINARY_DIR in the environment so they can find fixtures and the
# tavrin binary.
function(tavrin_add_gtest name)
  if(NOT TAVRIN_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gmock
                                        GTest::gtest_main)
  target_compile_definitions(
    ${name} PRIVATE TAVRIN_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
                    TAVRIN_BINARY_DIR="${CMAKE_BINARY_DIR}"
                    TAVRIN_PYTHON="/usr/bin/python3")
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  set(properties TIMEOUT ${ARG_TIMEOUT} ENVIRONMENT
      "TAVRIN_SOURCE_DIR=${CMAKE_SOURCE_DIR};TAVRIN_BINARY_DIR=${CMAKE_BINARY_DIR}")
  if(ARG_LABELS)
    list(APPEND properties LABELS "${ARG_LABELS}")
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES ${properties})
endfunction()

# The window library's folder under the installation prefix, private to the
# program (it is loaded with dlopen, never linked). Two levels below lib/, so
# CPack does not take it for a public library folder and run ldconfig.
set(TAVRIN_QT_LIBRARY_DIR lib/tavrin/window)
