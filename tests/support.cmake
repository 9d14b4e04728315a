# Shared helpers of the tests: the test SMTP servers and the latency proxy.
if(TAVRIN_TESTS)
  add_library(tavrin_test_support STATIC
    ${CMAKE_CURRENT_LIST_DIR}/support/test_smtp_server.cpp
    ${CMAKE_CURRENT_LIST_DIR}/support/port_process.cpp)
  target_include_directories(tavrin_test_support PUBLIC ${CMAKE_SOURCE_DIR})
  target_compile_definitions(tavrin_test_support PRIVATE
    TAVRIN_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
    TAVRIN_BINARY_DIR="${CMAKE_BINARY_DIR}"
    TAVRIN_PYTHON="/usr/bin/python3")
endif()
