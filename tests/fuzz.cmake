# libFuzzer targets, built only with -DTAVRIN_FUZZ=ON and clang; run them
# with scripts/run-fuzzers.sh. Each target links the component it fuzzes,
# and those components are compiled with coverage and the sanitizers too, so
# the fuzzer sees their branches and a fault inside them is caught where it
# happens.
if(TAVRIN_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "TAVRIN_FUZZ needs clang: configure with "
                        "CC=clang CXX=clang++")
  endif()

  set(tavrin_fuzz_sanitizers -fsanitize=address,undefined
                             -fno-sanitize-recover=all -fno-omit-frame-pointer)
  foreach(lib tavrin_common tavrin_settings tavrin_mailfile tavrin_address
              tavrin_compose)
    target_compile_options(${lib} PRIVATE -fsanitize=fuzzer-no-link
                                          ${tavrin_fuzz_sanitizers})
  endforeach()

  # tavrin_fuzz(NAME SOURCES ... LIBS ...): one libFuzzer executable.
  function(tavrin_fuzz name)
    cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
    add_executable(${name} ${ARG_SOURCES})
    target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR})
    target_compile_options(${name} PRIVATE -fsanitize=fuzzer
                                           ${tavrin_fuzz_sanitizers})
    target_link_options(${name} PRIVATE -fsanitize=fuzzer
                                        ${tavrin_fuzz_sanitizers})
    target_link_libraries(${name} PRIVATE ${ARG_LIBS})
  endfunction()

  set(fuzz_dir ${CMAKE_CURRENT_LIST_DIR}/fuzz)
  # The command-line parser alone, without the start-up code around it.
  tavrin_fuzz(command_line_fuzz
    SOURCES ${fuzz_dir}/command_line_fuzz.cpp
            ${CMAKE_SOURCE_DIR}/startup/command_line.cpp
    LIBS tavrin_common)
  tavrin_fuzz(profile_fuzz
    SOURCES ${fuzz_dir}/profile_fuzz.cpp LIBS tavrin_settings)
  tavrin_fuzz(mail_file_fuzz
    SOURCES ${fuzz_dir}/mail_file_fuzz.cpp LIBS tavrin_mailfile)
  tavrin_fuzz(vcard_fuzz
    SOURCES ${fuzz_dir}/vcard_fuzz.cpp LIBS tavrin_address)
  tavrin_fuzz(compose_fuzz
    SOURCES ${fuzz_dir}/compose_fuzz.cpp LIBS tavrin_compose)

  add_custom_target(tavrin_fuzzers DEPENDS command_line_fuzz profile_fuzz
                    mail_file_fuzz vcard_fuzz compose_fuzz)
endif()
