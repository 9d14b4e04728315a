# The program and its window library on a real X server: no Qt or X11 in the
# program, the window and a message box through the loaded library, and a
# missing or broken library.
if(TAVRIN_TESTS)
  add_executable(window_library_test
    ${CMAKE_CURRENT_LIST_DIR}/qt/window_library_test.cpp)
  set_target_properties(window_library_test PROPERTIES AUTOMOC ON)
  target_link_libraries(window_library_test PRIVATE Qt6::Test PkgConfig::XCB)
  target_compile_definitions(window_library_test PRIVATE
    TAVRIN_BINARY_DIR="$<TARGET_FILE_DIR:tavrin>"
    TAVRIN_QT_LIBRARY="$<TARGET_FILE:tavrin_qt>")
  add_dependencies(window_library_test tavrin tavrin_qt)
  add_test(NAME window_library_test
    COMMAND xvfb-run -a -s "-screen 0 1024x768x24"
            $<TARGET_FILE:window_library_test>)
  set_tests_properties(window_library_test PROPERTIES TIMEOUT 300 LABELS qt
    ENVIRONMENT_MODIFICATION
      "QT_QPA_PLATFORM=unset:;DISPLAY=unset:;WAYLAND_DISPLAY=unset:")
endif()
