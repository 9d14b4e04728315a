tavrin_add_library(tavrin_mailfile
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/mail_file.cpp
    ${CMAKE_CURRENT_LIST_DIR}/text_decode.cpp
  LIBS tavrin_common)

tavrin_add_gtest(mailfile_test
  SOURCES ${CMAKE_SOURCE_DIR}/tests/mailfile/mail_file_test.cpp
          ${CMAKE_SOURCE_DIR}/tests/mailfile/text_decode_test.cpp
  LIBS tavrin_mailfile tavrin_test_support)
