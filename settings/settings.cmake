# The settings file: the profile (INI) routines and sendmail.ini.
tavrin_add_library(tavrin_settings
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/profile.cpp
    ${CMAKE_CURRENT_LIST_DIR}/settings_file.cpp
  LIBS tavrin_common)

tavrin_add_gtest(profile_test
  SOURCES ${CMAKE_SOURCE_DIR}/tests/settings/profile_test.cpp
  LIBS tavrin_settings tavrin_test_support)

tavrin_add_gtest(settings_file_test
  SOURCES ${CMAKE_SOURCE_DIR}/tests/settings/settings_file_test.cpp
  LIBS tavrin_settings tavrin_test_support)

tavrin_add_gtest(settings_save_test
  SOURCES ${CMAKE_SOURCE_DIR}/tests/settings/settings_save_test.cpp
  LIBS tavrin_settings tavrin_test_support)
