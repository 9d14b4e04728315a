tavrin_add_library(tavrin_mailfile
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/mail_file.cpp
    ${CMAKE_CURRENT_LIST_DIR}/text_decode.cpp
  LIBS tavrin_common)
