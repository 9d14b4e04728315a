# Building the outgoing message: RFC 2047 header words and the MIME message.
tavrin_add_library(tavrin_compose
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/rfc2047.cpp
    ${CMAKE_CURRENT_LIST_DIR}/message_compose.cpp
    ${CMAKE_CURRENT_LIST_DIR}/message_clock.cpp
  LIBS tavrin_common PkgConfig::GMIME)
