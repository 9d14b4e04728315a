# Tests of the Qt side: the settings window and message box driven through
# the real widgets on the offscreen platform, the display probe, and a
# screenshot of the window on a real X server (Xvfb).
if(TAVRIN_TESTS)
  function(tavrin_add_qtest name)
    cmake_parse_arguments(ARG "" "" "SOURCES;ENV" ${ARGN})
    add_executable(${name} ${ARG_SOURCES})
    set_target_properties(${name} PROPERTIES AUTOMOC ON)
    target_link_libraries(${name} PRIVATE tavrin_ui Qt6::Test)
    target_compile_definitions(${name} PRIVATE
      TAVRIN_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
      TAVRIN_BINARY_DIR="${CMAKE_BINARY_DIR}")
    add_test(NAME ${name} COMMAND ${name})
    set_tests_properties(${name} PROPERTIES TIMEOUT 120 LABELS qt
      ENVIRONMENT "TAVRIN_SOURCE_DIR=${CMAKE_SOURCE_DIR};TAVRIN_BINARY_DIR=${CMAKE_BINARY_DIR};${ARG_ENV}")
  endfunction()

  tavrin_add_qtest(settings_window_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/qt/settings_window_test.cpp
    ENV "QT_QPA_PLATFORM=offscreen")
endif()

if(TAVRIN_TESTS)
  tavrin_add_qtest(report_box_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/qt/report_box_test.cpp
    ENV "QT_QPA_PLATFORM=offscreen")
endif()

if(TAVRIN_TESTS)
  # Runs the real binary with no display, so it needs it built.
  tavrin_add_qtest(display_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/qt/display_test.cpp)
  add_dependencies(display_test tavrin)
endif()

if(TAVRIN_TESTS)
  # A real X server: xvfb-run gives the test its own DISPLAY, and the probe
  # (not the environment) chooses the platform.
  add_executable(screenshot_test ${CMAKE_CURRENT_LIST_DIR}/qt/screenshot_test.cpp)
  set_target_properties(screenshot_test PROPERTIES AUTOMOC ON)
  target_link_libraries(screenshot_test PRIVATE tavrin_ui Qt6::Test)
  target_compile_definitions(screenshot_test PRIVATE
    TAVRIN_BINARY_DIR="${CMAKE_BINARY_DIR}")
  add_test(NAME screenshot_test
    COMMAND xvfb-run -a -s "-screen 0 1024x768x24"
            $<TARGET_FILE:screenshot_test>)
  set_tests_properties(screenshot_test PROPERTIES TIMEOUT 120 LABELS qt
    ENVIRONMENT_MODIFICATION
      "QT_QPA_PLATFORM=unset:;DISPLAY=unset:;WAYLAND_DISPLAY=unset:")
endif()

if(TAVRIN_TESTS)
  # The window under a real window manager and the fonts of a common desktop,
  # at scale factors 1, 1.5 and 2: with_openbox.sh starts openbox on the
  # display xvfb-run gives, under a Japanese locale.
  add_executable(desktop_test ${CMAKE_CURRENT_LIST_DIR}/qt/desktop_test.cpp)
  set_target_properties(desktop_test PROPERTIES AUTOMOC ON)
  target_link_libraries(desktop_test PRIVATE tavrin_ui Qt6::Test)
  target_compile_definitions(desktop_test PRIVATE
    TAVRIN_BINARY_DIR="${CMAKE_BINARY_DIR}")
  foreach(scale 1 1.5 2)
    add_test(NAME desktop_test_scale_${scale}
      COMMAND xvfb-run -a -s "-screen 0 1024x768x24"
              ${CMAKE_CURRENT_LIST_DIR}/tools/with_openbox.sh
              $<TARGET_FILE:desktop_test>)
    set_tests_properties(desktop_test_scale_${scale} PROPERTIES
      TIMEOUT 120 LABELS qt
      ENVIRONMENT "QT_SCALE_FACTOR=${scale};LANG=ja_JP.UTF-8;LC_ALL=ja_JP.UTF-8"
      ENVIRONMENT_MODIFICATION
        "QT_QPA_PLATFORM=unset:;DISPLAY=unset:;WAYLAND_DISPLAY=unset:;LANGUAGE=unset:")
  endforeach()
endif()
