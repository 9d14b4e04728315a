# SMTP submission through our own client (submit/transport/: the connection
# with GnuTLS, the reply reader, the client with PIPELINING, CHUNKING and
# AUTH through GNU SASL), and its tests against servers on 127.0.0.1.
tavrin_add_library(tavrin_smtp_client
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/transport/smtp_reply.cpp
    ${CMAKE_CURRENT_LIST_DIR}/transport/smtp_connection.cpp
    ${CMAKE_CURRENT_LIST_DIR}/transport/smtp_client.cpp
    ${CMAKE_CURRENT_LIST_DIR}/transport/smtp_transaction.cpp
    ${CMAKE_CURRENT_LIST_DIR}/transport/smtp_auth.cpp
    ${CMAKE_CURRENT_LIST_DIR}/transport/smtp_url.cpp
  LIBS PkgConfig::GNUTLS PkgConfig::GSASL)

tavrin_add_library(tavrin_transport_smtp
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/transport_smtp.cpp
  LIBS tavrin_common tavrin_smtp_client)

tavrin_add_gtest(transport_smtp_test
  SOURCES ${CMAKE_SOURCE_DIR}/tests/submit/transport_smtp_test.cpp
  LIBS tavrin_transport_smtp tavrin_test_support
  TIMEOUT 180
  LABELS smtp)

tavrin_add_gtest(smtp_client_test
  SOURCES ${CMAKE_SOURCE_DIR}/tests/submit/smtp_client_test.cpp
  LIBS tavrin_transport_smtp tavrin_smtp_client tavrin_test_support
  TIMEOUT 180
  LABELS smtp)
