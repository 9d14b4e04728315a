# Fault injection of the whole program around the sendmail transport and
# the credential commands: msmtp relaying to a server that stalls on
# purpose while tavrin is signalled or times out, programs that leave
# helpers behind, fail for some recipients or cannot be started.
tavrin_add_gtest(sendmail_fault_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/e2e/sendmail_fault_test.cpp
  LIBS tavrin_e2e_support tavrin_test_support
  TIMEOUT 600
  LABELS e2e fault)
if(TAVRIN_TESTS AND TARGET tavrin)
  # The tests run the binary, so building them builds it.
  add_dependencies(sendmail_fault_test tavrin)
endif()

tavrin_add_gtest(secret_command_test
  SOURCES ${CMAKE_SOURCE_DIR}/tests/submit/secret_command_test.cpp
  LIBS tavrin_transport_smtp tavrin_test_support
  LABELS fault)
