tavrin_add_library(tavrin_transport_smtp
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/transport_smtp.cpp
  LIBS tavrin_common CURL::libcurl)
