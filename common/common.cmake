tavrin_add_library(tavrin_common
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/text.cpp
    ${CMAKE_CURRENT_LIST_DIR}/mail_data.cpp
    ${CMAKE_CURRENT_LIST_DIR}/report.cpp
    ${CMAKE_CURRENT_LIST_DIR}/user_dirs.cpp
    ${CMAKE_CURRENT_LIST_DIR}/delivery_log.cpp)

tavrin_add_gtest(common_test
  SOURCES ${CMAKE_SOURCE_DIR}/tests/common/text_test.cpp
          ${CMAKE_SOURCE_DIR}/tests/common/report_test.cpp
  LIBS tavrin_common)
