# End-to-end tests: the tavrin binary on fixture mail files, each delivered
# message read back with Python's email package.
if(TAVRIN_TESTS)
  add_library(tavrin_e2e_support STATIC
    ${CMAKE_CURRENT_LIST_DIR}/e2e/e2e_support.cpp)
  target_include_directories(tavrin_e2e_support PUBLIC ${CMAKE_SOURCE_DIR})
  target_link_libraries(tavrin_e2e_support PUBLIC tavrin_test_support)
  target_compile_definitions(tavrin_e2e_support PRIVATE
    TAVRIN_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
    TAVRIN_BINARY_DIR="${CMAKE_BINARY_DIR}"
    TAVRIN_PYTHON="/usr/bin/python3")
endif()

tavrin_add_gtest(e2e_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/e2e/e2e_test.cpp
  LIBS tavrin_e2e_support tavrin_test_support
  TIMEOUT 900
  LABELS e2e)
if(TAVRIN_TESTS AND TARGET tavrin)
  # The tests run the binary, so building them builds it.
  add_dependencies(e2e_test tavrin)
endif()

# Outbox files read back by real mail readers: Python's email package,
# GMime and s-nail.
tavrin_add_gtest(readers_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/e2e/readers_test.cpp
  LIBS tavrin_e2e_support tavrin_test_support PkgConfig::GMIME
  TIMEOUT 300
  LABELS e2e)
if(TAVRIN_TESTS AND TARGET tavrin)
  add_dependencies(readers_test tavrin)
endif()
