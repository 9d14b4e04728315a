# The Debian package: built with cpack, extracted into a throwaway root, and
# run from there.
if(TAVRIN_TESTS)
  add_test(NAME package_test
           COMMAND bash ${CMAKE_SOURCE_DIR}/tests/tools/package_test.sh
                   ${CMAKE_BINARY_DIR})
  set_tests_properties(package_test PROPERTIES TIMEOUT 300 RUN_SERIAL TRUE)
endif()
