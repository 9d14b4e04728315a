# The transports: the factory, the Maildir outbox and a sendmail-compatible
# program. SMTP submission lives in its own library.
tavrin_add_library(tavrin_transport
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/transport.cpp
    ${CMAKE_CURRENT_LIST_DIR}/transport_outbox.cpp
    ${CMAKE_CURRENT_LIST_DIR}/transport_sendmail.cpp
  LIBS tavrin_common tavrin_mail_profile tavrin_transport_smtp
       tavrin_queue_store)

tavrin_add_gtest(transport_outbox_test
  SOURCES ${CMAKE_SOURCE_DIR}/tests/submit/transport_outbox_test.cpp
  LIBS tavrin_transport tavrin_test_support)

tavrin_add_gtest(transport_sendmail_test
  SOURCES ${CMAKE_SOURCE_DIR}/tests/submit/transport_sendmail_test.cpp
  LIBS tavrin_transport tavrin_test_support)
