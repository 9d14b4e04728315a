# Building the outgoing message: RFC 2047 header words and the MIME message.
tavrin_add_library(tavrin_compose
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/rfc2047.cpp
    ${CMAKE_CURRENT_LIST_DIR}/message_compose.cpp
    ${CMAKE_CURRENT_LIST_DIR}/message_clock.cpp
  LIBS tavrin_common PkgConfig::GMIME)

tavrin_add_gtest(rfc2047_test
  SOURCES ${CMAKE_SOURCE_DIR}/tests/submit/rfc2047_test.cpp
  LIBS tavrin_compose)

tavrin_add_gtest(message_compose_test
  SOURCES ${CMAKE_SOURCE_DIR}/tests/submit/message_compose_test.cpp
  LIBS tavrin_compose
  TIMEOUT 300)
