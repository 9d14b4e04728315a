# The program's side of the window library: finding libtavrin-qt.so from the
# program's own path and loading it with dlopen. No Qt.
include(GNUInstallDirs)
file(RELATIVE_PATH tavrin_qt_library_reldir /prefix/${CMAKE_INSTALL_BINDIR}
     /prefix/${TAVRIN_QT_LIBRARY_DIR})

tavrin_add_library(tavrin_qt_loader
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/qt_loader.cpp
  LIBS tavrin_common ${CMAKE_DL_LIBS})
target_compile_definitions(tavrin_qt_loader PRIVATE
  TAVRIN_QT_LIBRARY_RELDIR="${tavrin_qt_library_reldir}")

tavrin_add_gtest(qt_loader_test
  SOURCES ${CMAKE_SOURCE_DIR}/tests/common/qt_loader_test.cpp
  LIBS tavrin_qt_loader)
if(TAVRIN_TESTS)
  target_compile_definitions(qt_loader_test PRIVATE
    TAVRIN_QT_LIBRARY="$<TARGET_FILE:tavrin_qt>"
    TAVRIN_QT_LIBRARY_RELDIR="${tavrin_qt_library_reldir}")
  add_dependencies(qt_loader_test tavrin_qt)
endif()
