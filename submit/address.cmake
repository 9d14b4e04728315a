# Mail address syntax checks and the vCard address book.
tavrin_add_library(tavrin_address
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/address.cpp
    ${CMAKE_CURRENT_LIST_DIR}/vcard.cpp
    ${CMAKE_CURRENT_LIST_DIR}/address_book.cpp
  LIBS tavrin_common)

tavrin_add_gtest(address_test
  SOURCES ${CMAKE_SOURCE_DIR}/tests/submit/address_test.cpp
          ${CMAKE_SOURCE_DIR}/tests/submit/vcard_test.cpp
          ${CMAKE_SOURCE_DIR}/tests/submit/address_book_test.cpp
  LIBS tavrin_address)
