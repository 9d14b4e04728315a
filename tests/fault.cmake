# Fault injection of the whole program: the tavrin binary (and the settings
# save it relies on) under full and read-only file systems, vanished
# signature files, failing sendmail programs and misbehaving SMTP servers.
tavrin_add_gtest(fault_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/e2e/fault_test.cpp
  LIBS tavrin_e2e_support tavrin_test_support tavrin_settings
  TIMEOUT 600
  LABELS e2e fault)
if(TAVRIN_TESTS AND TARGET tavrin)
  # The tests run the binary, so building them builds it.
  add_dependencies(fault_test tavrin)
endif()
