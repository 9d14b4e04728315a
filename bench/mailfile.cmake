# The mail file reader's benchmark, built only when benchmarks are asked for.
if(TAVRIN_BENCH)
  find_package(benchmark REQUIRED)
  add_executable(mailfile_bench ${CMAKE_CURRENT_LIST_DIR}/mailfile_bench.cpp)
  target_link_libraries(mailfile_bench PRIVATE tavrin_mailfile
                                               benchmark::benchmark)
endif()
