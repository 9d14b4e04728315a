tavrin_add_library(tavrin_send
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/send_mail_file.cpp
  LIBS tavrin_common tavrin_mailfile)
