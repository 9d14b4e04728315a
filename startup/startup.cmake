# Start-up: the command line, the mode decision and the exit statuses.
tavrin_add_library(tavrin_startup
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/command_line.cpp
    ${CMAKE_CURRENT_LIST_DIR}/startup.cpp
    ${CMAKE_CURRENT_LIST_DIR}/exit_status.cpp
    ${CMAKE_CURRENT_LIST_DIR}/queue_command.cpp
  LIBS tavrin_common tavrin_settings tavrin_send tavrin_queue_flush)

tavrin_add_gtest(command_line_test
  SOURCES ${CMAKE_SOURCE_DIR}/tests/startup/command_line_test.cpp
          ${CMAKE_SOURCE_DIR}/tests/startup/exit_status_test.cpp
  LIBS tavrin_startup)

tavrin_add_gtest(startup_test
  SOURCES ${CMAKE_SOURCE_DIR}/tests/startup/startup_test.cpp
  LIBS tavrin_startup tavrin_test_support)
