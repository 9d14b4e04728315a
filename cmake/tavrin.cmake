# Helpers shared by the folders' CMakeLists.txt.

# tavrin_add_library(NAME SOURCES ... [LIBS ...]): a static layer library
# whose headers are included as "folder/name.h" from the source root.
function(tavrin_add_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${ARG_LIBS})
endfunction()

# The environment every test runs with, so scripts and fixtures can find the
# source tree and the tavrin binary. The delivery log of tests that store or
# send without a state folder of their own goes under the build folder,
# never into the log of the user who runs the suite.
set(TAVRIN_TEST_ENVIRONMENT
    "TAVRIN_SOURCE_DIR=${CMAKE_SOURCE_DIR}"
    "TAVRIN_BINARY_DIR=${CMAKE_BINARY_DIR}"
    "XDG_STATE_HOME=${CMAKE_BINARY_DIR}/test-tmp/state")

# The paths a test program is compiled with.
function(tavrin_test_definitions name)
  target_compile_definitions(
    ${name} PRIVATE TAVRIN_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
                    TAVRIN_BINARY_DIR="${CMAKE_BINARY_DIR}"
                    TAVRIN_PYTHON="/usr/bin/python3")
endfunction()

# tavrin_add_gtest(NAME SOURCES ... LIBS ... [TIMEOUT SECONDS] [LABELS ...]):
# one GoogleTest executable under CTest, each of its tests discovered as a
# CTest test that runs in the build folder with the timeout (default 120 s),
# the labels and TAVRIN_TEST_ENVIRONMENT.
function(tavrin_add_gtest name)
  if(NOT TAVRIN_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gmock
                                        GTest::gtest_main)
  tavrin_test_definitions(${name})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  # gtest_discover_tests flattens its PROPERTIES into one list, so a property
  # with several values (two environment variables, two labels) would split
  # into bogus property names. The discovered names are kept in a variable
  # instead, and a script included after the discovery sets the properties
  # with every list intact.
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 TEST_LIST ${name}_TESTS
                       WORKING_DIRECTORY ${CMAKE_BINARY_DIR})
  # The label hermetic goes on the cases TAVRIN_HERMETIC_TESTS gives.
  set(labels "${ARG_LABELS}")
  tavrin_hermetic_cases(${name} hermetic_rule hermetic_pattern)
  if(hermetic_rule STREQUAL "all")
    list(APPEND labels hermetic)
  endif()
  set(script "${CMAKE_CURRENT_BINARY_DIR}/${name}_properties.cmake")
  string(JOIN "\n" content
    "if(${name}_TESTS)"
    "  set_tests_properties(\${${name}_TESTS} PROPERTIES"
    "    TIMEOUT ${ARG_TIMEOUT}"
    "    ENVIRONMENT [==[${TAVRIN_TEST_ENVIRONMENT}]==]"
    "    LABELS [==[${labels}]==])"
    "endif()"
    "")
  if(hermetic_rule STREQUAL "except" OR hermetic_rule STREQUAL "only")
    set(condition "test MATCHES [==[${hermetic_pattern}]==]")
    if(hermetic_rule STREQUAL "except")
      set(condition "NOT ${condition}")
    endif()
    string(JOIN "\n" hermetic
      "foreach(test IN LISTS ${name}_TESTS)"
      "  if(${condition})"
      "    set_tests_properties(\${test} PROPERTIES"
      "      LABELS [==[${ARG_LABELS};hermetic]==])"
      "  endif()"
      "endforeach()"
      "")
    string(APPEND content "${hermetic}")
  endif()
  file(WRITE "${script}" "${content}")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${script}")
endfunction()

# tavrin_add_qtest(NAME SOURCES ... LIBS ... [ENV ...]): one Qt Test
# executable, a single CTest test labelled qt, with TAVRIN_TEST_ENVIRONMENT
# and the extra ENV pairs.
function(tavrin_add_qtest name)
  if(NOT TAVRIN_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS;ENV" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  set_target_properties(${name} PROPERTIES AUTOMOC ON)
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} Qt6::Test)
  tavrin_test_definitions(${name})
  add_test(NAME ${name} COMMAND ${name} WORKING_DIRECTORY ${CMAKE_BINARY_DIR})
  set(labels qt)
  tavrin_hermetic_cases(${name} hermetic_rule hermetic_pattern)
  if(hermetic_rule STREQUAL "all")
    list(APPEND labels hermetic)
  endif()
  set_tests_properties(${name} PROPERTIES TIMEOUT 120 LABELS "${labels}"
    ENVIRONMENT "${TAVRIN_TEST_ENVIRONMENT};${ARG_ENV}")
endfunction()

# tavrin_hermetic_cases(NAME RULE PATTERN): which cases of the test program
# NAME are in TAVRIN_HERMETIC_TESTS (tests/CMakeLists.txt), the tests that
# need no server, display or root. RULE is "all", "except" (all but the
# cases whose names match PATTERN), "only" (the cases that match) or "none".
# Several entries of one program with the same rule add up their patterns.
function(tavrin_hermetic_cases name rule pattern)
  set(found none)
  set(patterns)
  foreach(entry IN LISTS TAVRIN_HERMETIC_TESTS)
    if(NOT entry MATCHES "^([^ ]+)( (except|only) (.+))?$")
      message(FATAL_ERROR "TAVRIN_HERMETIC_TESTS: cannot read \"${entry}\"")
    endif()
    if(NOT CMAKE_MATCH_1 STREQUAL name)
      continue()
    endif()
    set(this all)
    if(CMAKE_MATCH_3)
      set(this ${CMAKE_MATCH_3})
      list(APPEND patterns "${CMAKE_MATCH_4}")
    endif()
    if(NOT found STREQUAL "none" AND NOT found STREQUAL this)
      message(FATAL_ERROR "TAVRIN_HERMETIC_TESTS: ${name} has two rules")
    endif()
    set(found ${this})
  endforeach()
  list(JOIN patterns "|" joined)
  set(${rule} ${found} PARENT_SCOPE)
  set(${pattern} "${joined}" PARENT_SCOPE)
endfunction()

# The window library's folder under the installation prefix, private to the
# program (it is loaded with dlopen, never linked). Two levels below lib/, so
# CPack does not take it for a public library folder and run ldconfig. The
# program finds it by this path relative to its own folder.
include(GNUInstallDirs)
set(TAVRIN_QT_LIBRARY_DIR lib/tavrin/window)
file(RELATIVE_PATH TAVRIN_QT_LIBRARY_RELDIR /prefix/${CMAKE_INSTALL_BINDIR}
     /prefix/${TAVRIN_QT_LIBRARY_DIR})
