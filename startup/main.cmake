# The tavrin executable: a thin main over the component libraries.
add_executable(tavrin ${CMAKE_CURRENT_LIST_DIR}/main.cpp
                      ${CMAKE_CURRENT_LIST_DIR}/settings_mode.cpp)
target_compile_definitions(tavrin PRIVATE TAVRIN_VERSION="${PROJECT_VERSION}")
# No Qt: the window and the message box come from the window library, loaded
# only when shown; building the program builds it.
target_link_libraries(tavrin PRIVATE tavrin_startup tavrin_mapi
                                     tavrin_qt_loader)
add_dependencies(tavrin tavrin_qt)
install(TARGETS tavrin RUNTIME DESTINATION bin COMPONENT core)
