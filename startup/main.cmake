# The tavrin executable: a thin main over the component libraries.
add_executable(tavrin ${CMAKE_CURRENT_LIST_DIR}/main.cpp)
target_compile_definitions(tavrin PRIVATE TAVRIN_VERSION="${PROJECT_VERSION}")
target_link_libraries(tavrin PRIVATE tavrin_startup tavrin_mapi tavrin_ui)
install(TARGETS tavrin RUNTIME DESTINATION bin)
