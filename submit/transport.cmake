# The transports: the factory, the Maildir outbox and a sendmail-compatible
# program. SMTP submission lives in its own library.
tavrin_add_library(tavrin_transport
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/transport.cpp
    ${CMAKE_CURRENT_LIST_DIR}/transport_outbox.cpp
    ${CMAKE_CURRENT_LIST_DIR}/transport_sendmail.cpp
  LIBS tavrin_common tavrin_transport_smtp)
