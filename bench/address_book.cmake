# The address book benchmark, built only when benchmarks are asked for.
if(TAVRIN_BENCH)
  find_package(benchmark REQUIRED)
  add_executable(address_book_bench
                 ${CMAKE_CURRENT_LIST_DIR}/address_book_bench.cpp)
  target_link_libraries(address_book_bench PRIVATE tavrin_address
                                                   benchmark::benchmark)
endif()
