# SMTP submission through libcurl, and its tests against the aiosmtpd test
# server on 127.0.0.1.
tavrin_add_library(tavrin_transport_smtp
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/transport_smtp.cpp
          ${CMAKE_CURRENT_LIST_DIR}/transport/secret_command.cpp
  LIBS tavrin_common CURL::libcurl)

tavrin_add_gtest(transport_smtp_test
  SOURCES ${CMAKE_SOURCE_DIR}/tests/submit/transport_smtp_test.cpp
  LIBS tavrin_transport_smtp tavrin_test_support
  TIMEOUT 180
  LABELS smtp)
