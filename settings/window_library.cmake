# The window library, libtavrin-qt.so: the settings window, its browse dialog
# and the message box behind the C entry table of common/qt_entries.h, which
# the program loads with dlopen. Built next to the program; installed in its
# private library folder, with the desktop entry and the icon, as the
# "window" package.
add_library(tavrin_qt MODULE ${CMAKE_CURRENT_LIST_DIR}/qt_entries_qt.cpp)
# The static libraries inside a shared object must be position independent.
set_target_properties(tavrin_common tavrin_settings tavrin_ui
  PROPERTIES POSITION_INDEPENDENT_CODE ON)
set_target_properties(tavrin_qt PROPERTIES
  OUTPUT_NAME tavrin-qt
  LIBRARY_OUTPUT_DIRECTORY $<TARGET_FILE_DIR:tavrin>
  CXX_VISIBILITY_PRESET hidden
  VISIBILITY_INLINES_HIDDEN ON)
target_link_libraries(tavrin_qt PRIVATE tavrin_ui)
# Only the entry table is exported: the library's own copies of the core
# code stay private to it. Every symbol must resolve when it is linked (the
# sanitizer runtime comes from the program, so not there).
target_link_options(tavrin_qt PRIVATE
  -Wl,--version-script=${CMAKE_CURRENT_LIST_DIR}/window_library.map)
set_property(TARGET tavrin_qt APPEND PROPERTY LINK_DEPENDS
             ${CMAKE_CURRENT_LIST_DIR}/window_library.map)
if(NOT TAVRIN_SANITIZE)
  target_link_options(tavrin_qt PRIVATE -Wl,-z,defs)
endif()
# Loaded, never run: not executable, as Debian installs shared libraries.
install(TARGETS tavrin_qt LIBRARY DESTINATION ${TAVRIN_QT_LIBRARY_DIR}
        PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ
        COMPONENT window)
