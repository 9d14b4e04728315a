# The start-up benchmark's floor: a program that does nothing, linked with
# the libraries tavrin links, in the same order (bench/startup_bench.sh
# compares the lists): the order is the dynamic loader's search order.
if(TAVRIN_BENCH)
  add_executable(startup_floor ${CMAKE_CURRENT_LIST_DIR}/startup_floor.cpp)
  target_link_options(startup_floor PRIVATE "LINKER:--as-needed")
  # GMime comes as an interface library, which CMake lists after plain
  # ones; libcurl goes through one too, so it follows GMime as in tavrin.
  add_library(startup_floor_curl INTERFACE)
  target_link_libraries(startup_floor_curl INTERFACE CURL::libcurl)
  target_link_libraries(startup_floor PRIVATE PkgConfig::GMIME
                                              startup_floor_curl)
endif()
