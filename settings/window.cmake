# The Qt side of the program: the display probe, the message-box reporter and
# the settings window. Only this library links Qt.
tavrin_add_library(tavrin_ui
  SOURCES
    ${CMAKE_SOURCE_DIR}/common/display.cpp
    ${CMAKE_SOURCE_DIR}/common/report_box.cpp
    ${CMAKE_CURRENT_LIST_DIR}/settings_window.cpp
  LIBS Qt6::Widgets PkgConfig::XCB tavrin_settings tavrin_common)
