# The mail profile, read by the controls at sign-on and by the transports for
# their defaults.
tavrin_add_library(tavrin_mail_profile
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/mail_profile.cpp
  LIBS tavrin_common tavrin_settings)

# The real mail controls.
tavrin_add_library(tavrin_mapi
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/mapi.cpp
  LIBS tavrin_common tavrin_mail_profile tavrin_address tavrin_compose
       tavrin_transport tavrin_queue)

tavrin_add_gtest(send_mail_file_test
  SOURCES ${CMAKE_SOURCE_DIR}/tests/submit/send_mail_file_test.cpp
  LIBS tavrin_send tavrin_test_support)

tavrin_add_gtest(mapi_test
  SOURCES ${CMAKE_SOURCE_DIR}/tests/submit/mapi_test.cpp
  LIBS tavrin_mapi tavrin_e2e_support tavrin_test_support)

tavrin_add_gtest(mail_profile_test
  SOURCES ${CMAKE_SOURCE_DIR}/tests/submit/mail_profile_test.cpp
  LIBS tavrin_mail_profile tavrin_e2e_support tavrin_test_support)
