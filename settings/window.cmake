# The Qt side of the program: the display probe, the message-box reporter,
# the settings window with its browse dialog, and the desktop files. Only
# this library links Qt.
include(GNUInstallDirs)

tavrin_add_library(tavrin_ui
  SOURCES
    ${CMAKE_SOURCE_DIR}/common/display.cpp
    ${CMAKE_SOURCE_DIR}/common/japanese_ui_qt.cpp
    ${CMAKE_SOURCE_DIR}/common/japanese_ui_qt.h
    ${CMAKE_SOURCE_DIR}/common/report_box.cpp
    ${CMAKE_SOURCE_DIR}/common/report_box_qt.h
    ${CMAKE_CURRENT_LIST_DIR}/settings_window.cpp
    ${CMAKE_CURRENT_LIST_DIR}/settings_window_qt.h
    ${CMAKE_CURRENT_LIST_DIR}/sign_file_dialog.cpp
    ${CMAKE_CURRENT_LIST_DIR}/sign_file_dialog.h
  LIBS Qt6::Widgets PkgConfig::XCB PkgConfig::FONTCONFIG tavrin_settings tavrin_common)
set_target_properties(tavrin_ui PROPERTIES AUTOMOC ON)
# The program icon, for the window and Image1.
qt_add_resources(tavrin_ui tavrin_icons
  PREFIX /tavrin
  BASE ${CMAKE_SOURCE_DIR}/data
  FILES ${CMAKE_SOURCE_DIR}/data/tavrin.png)

install(FILES ${CMAKE_SOURCE_DIR}/data/tavrin.png
        DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/32x32/apps)
install(FILES ${CMAKE_SOURCE_DIR}/data/tavrin.desktop
        DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
