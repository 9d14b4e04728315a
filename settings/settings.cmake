# The settings file: the profile (INI) routines and sendmail.ini.
tavrin_add_library(tavrin_settings
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/profile.cpp
    ${CMAKE_CURRENT_LIST_DIR}/settings_file.cpp
  LIBS tavrin_common)
