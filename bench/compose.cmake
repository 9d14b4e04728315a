# The message composition benchmark, built only when benchmarks are asked for.
if(TAVRIN_BENCH)
  find_package(benchmark REQUIRED)
  add_executable(compose_bench ${CMAKE_CURRENT_LIST_DIR}/compose_bench.cpp)
  target_link_libraries(compose_bench PRIVATE tavrin_compose
                                              benchmark::benchmark)
endif()
